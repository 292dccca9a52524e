/*
 * Reads window state over a connection of the test's own and runs child processes for the tests.
 * windows_named and client_window open a fresh probe display on each call and fill XWindowInfo
 * through describe; program_window filters the result of windows_named. Process keeps the exit
 * code once waitpid has reported it and ends its group only once. The keyboard helpers change the
 * server's keymap through shell commands and XKB.
 */
#include "integration/support/x11_probe.h"

#include "integration/support/child.h"
#include "platform/linux/x11_error_sink.h"

#include "platform/linux/x11.h"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace nim::testing_support {

bool XWindowInfo::has_state(const std::string& atom) const {
  for (const auto& s : net_wm_state)
    if (s == atom) return true;
  return false;
}

namespace {

// None when the window went away while it was read.
std::optional<XWindowInfo> describe(Display* dpy, ::Window w, const std::string& name) {
  XWindowInfo info;
  info.id = w;
  info.name = name;
  XWindowAttributes attrs;
  ::Window child;
  // Both the attributes and the position must be readable, or the window is taken as gone;
  // translating (0,0) gives the window's origin in root coordinates, also when it is reparented.
  if (!XGetWindowAttributes(dpy, w, &attrs) ||
      !XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &info.x, &info.y, &child))
    return std::nullopt;
  info.mapped = attrs.map_state == IsViewable;
  info.width = attrs.width;
  info.height = attrs.height;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  // The atoms are turned into their names so that tests compare strings such as
  // _NET_WM_STATE_ABOVE.
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format, &n,
                         &after, &data) == Success && data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < n; ++i) {
      char* an = XGetAtomName(dpy, atoms[i]);
      info.net_wm_state.push_back(an);
      XFree(an);
    }
    XFree(data);
  }
  data = nullptr;
  Atom motif = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
  // The Motif hints are read as up to five longs (flags, functions, decorations, ...); the
  // decorations field counts only when bit 2 of the flags is set. Flags 2 with decorations 0 gives
  // motif_decorations 0.
  if (XGetWindowProperty(dpy, w, motif, 0, 5, False, motif, &type, &format, &n, &after, &data) == Success && data) {
    auto* v = reinterpret_cast<unsigned long*>(data);
    if (n >= 3 && (v[0] & 2)) info.motif_decorations = v[2];
    XFree(data);
  }
  XSizeHints hints;
  long supplied = 0;
  // Minimum and maximum stay 0 when the hints do not carry them, which program_window and
  // find_client read as no size hints.
  if (XGetWMNormalHints(dpy, w, &hints, &supplied)) {
    if (hints.flags & PMinSize) info.min_width = hints.min_width, info.min_height = hints.min_height;
    if (hints.flags & PMaxSize) info.max_width = hints.max_width, info.max_height = hints.max_height;
  }
  // Read once more: a window that went away in between gives no half-read answer.
  if (!XGetWindowAttributes(dpy, w, &attrs)) return std::nullopt;
  return info;
}

}  // namespace

void ProbeDisplayClose::operator()(Display* dpy) const {
  // The display leaves the set whose errors are ignored before it is closed, the reverse of
  // open_probe_display.
  linux_backend::stop_ignoring_x_errors_of(dpy);
  XCloseDisplay(dpy);
}

ProbeDisplay open_probe_display() {
  Display* dpy = XOpenDisplay(nullptr);
  // A failed open gives an empty ProbeDisplay, which callers check.
  if (dpy) linux_backend::ignore_x_errors_of(dpy);
  return ProbeDisplay(dpy);
}

std::vector<XWindowInfo> windows_named(const std::string& name) {
  std::vector<XWindowInfo> out;
  ProbeDisplay display = open_probe_display();
  Display* dpy = display.get();
  if (!dpy) return out;
  ::Window root, parent, *children = nullptr;
  unsigned int count = 0;
  // Only direct children of the root are looked at; windows reparented into a window manager's
  // frames are found by client_window instead.
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      char* wm_name = nullptr;
      // XFetchName fails for windows that have no WM_NAME; those are skipped.
      if (XFetchName(dpy, children[i], &wm_name) && wm_name) {
        if (name == wm_name)
          if (std::optional<XWindowInfo> info = describe(dpy, children[i], name)) out.push_back(std::move(*info));
        XFree(wm_name);
      }
    }
    if (children) XFree(children);
  }
  return out;
}

std::optional<XWindowInfo> program_window(const std::string& name) {
  for (auto& w : windows_named(name))
    if (w.min_width > 0 || w.width > 10) return w;
  return std::nullopt;
}

namespace {
std::optional<XWindowInfo> find_client(Display* dpy, ::Window w, const std::string& name, int depth) {
  char* wm_name = nullptr;
  // depth > 0 keeps the root itself from matching; a window with the name but no minimum width is
  // passed over and the search goes on into its children.
  if (depth > 0 && XFetchName(dpy, w, &wm_name) && wm_name) {
    const bool same = name == wm_name;
    XFree(wm_name);
    if (same) {
      std::optional<XWindowInfo> info = describe(dpy, w, name);
      if (info && info->min_width > 0) return info;
    }
  }
  // Children are searched only to depth 3 below the root; a match deeper down is not found.
  if (depth >= 3) return std::nullopt;
  ::Window root, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<XWindowInfo> out;
  // Depth-first: the first match found in a subtree ends the loop.
  for (unsigned int i = 0; i < count && !out; ++i) out = find_client(dpy, children[i], name, depth + 1);
  if (children) XFree(children);
  return out;
}
}  // namespace

std::optional<XWindowInfo> client_window(const std::string& name) {
  ProbeDisplay display = open_probe_display();
  if (!display) return std::nullopt;
  return find_client(display.get(), DefaultRootWindow(display.get()), name, 0);
}

bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  // With kTimeFactor 3, a 15 s limit becomes 45 s.
  const auto end = std::chrono::steady_clock::now() + limit * kTimeFactor;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return check();
}

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
    : pid_(spawn_child(argv, env)) {}

Process::~Process() { terminate(); }

bool Process::running() {
  // Once an exit code is stored, waitpid is not called again: the pid has been reaped and may
  // belong to another process by now.
  if (exit_code_ || pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // An exit with 0 gives 0, a kill by SIGTERM (15) gives 143, and a failing waitpid, such as for a
  // pid that is not this process's child, gives 127.
  exit_code_ = r == pid_ ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) : 127;
  return false;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
  wait_until([&] { return !running(); }, limit);
  return exit_code_;
}

void Process::terminate() {
  if (pid_ <= 0 || group_ended_) return;
  // running() reaps the leader if it has already exited, and end_child_group is told so that it
  // does not wait for it again.
  const bool reaped = !running();
  const int status = end_child_group(pid_, 5000, reaped);
  // The status is kept only when end_child_group reaped the leader; an earlier reap has already
  // stored it.
  if (!reaped && status >= 0)
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Makes a later call, such as the destructor's after an explicit terminate, do nothing.
  group_ended_ = true;
}

WindowManager::WindowManager() {
  const std::string marker = dir_.path() + "/started";
  // openbox runs its --startup command once it has finished starting, so the marker file appears
  // only then.
  process_.emplace(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable", "--startup", "touch " + marker});
  ready_ = wait_until([&] { return std::filesystem::exists(marker); }, std::chrono::seconds(15));
}

bool load_keyboard_layout(const std::string& layout, const std::string& variant) {
  std::string command = "setxkbmap -print -layout '" + layout + "'";
  if (!variant.empty()) command += " -variant '" + variant + "'";
  // setxkbmap -print only writes out the keymap, and xkbcomp loads it into the server at $DISPLAY;
  // system gives 0 only when the pipeline's last command, xkbcomp, succeeded.
  command += " | xkbcomp -w 0 - \"$DISPLAY\" >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

void lock_keyboard_group(Display* dpy, int group) {
  XkbLockGroup(dpy, XkbUseCoreKbd, static_cast<unsigned>(group));
  // XSync waits until the server has processed the lock, so the group is active when this returns.
  XSync(dpy, False);
}

unsigned key_named(Display* dpy, const std::string& name) {
  XkbDescPtr xkb = XkbGetMap(dpy, 0, XkbUseCoreKbd);
  if (!xkb) return 0;
  unsigned found = 0;
  // XKB key names are four characters with no terminating null, so they are compared with strncmp
  // over XkbKeyNameLength, and the scan stops at the first match.
  if (XkbGetNames(dpy, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys)
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && !found; ++kc)
      if (std::strncmp(xkb->names->keys[kc].name, name.c_str(), XkbKeyNameLength) == 0) found = static_cast<unsigned>(kc);
  // Frees the map together with the key names fetched into it.
  XkbFreeKeyboard(xkb, 0, True);
  return found;
}

}  // namespace nim::testing_support
