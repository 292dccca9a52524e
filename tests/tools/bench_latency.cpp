// bench_latency: how long the two hotkeys take on the whole stack, as the user sees it; not
// a test.
//
//   bench_latency --stub tests/tools/http_stub.py [--nimbrel build/nimbrel] [--presses N]
//
// Run it inside an X server and a D-Bus session (tests/tools/bench_latency.sh does that).
// It starts two stub servers on loopback for the translation services, the program with
// settings of its own (hidden), and nim_target_app (beside this program) with its field
// selected, then presses the hotkeys through XTest and times, from the key press:
//   read:  the tooltip window mapped, and its first draw at its final size, which the page
//          asks for only once it has laid out the text (X Damage after the last resize);
//          the translations alternate between one and two lines, so that every press
//          resizes the window away from the size it hid at;
//   write: the target field holding the stub's answer, and the earlier clipboard text put
//          back (the program taking the CLIPBOARD selection again, seen through XFixes).
// Each figure (median, minimum, maximum) is printed beside the fixed waits of the flow
// that come before it, and as a ratio to them.
//
// Two warm-up presses come first and are not counted: a tooltip that comes up with its
// text, is sized to it and hides by its page's timer shows that the tooltip page listens,
// and they give the window's final height for either text.

// The program's own header first: Xlib defines Status as a macro.
#include "common/files.h"
#include "flows/capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Thrown, so that the children started so far are ended on the way out.
[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

// ---- children: each in a process group of its own, ended on every way out -------------

constexpr std::size_t kMaxChildren = 16;
std::array<std::atomic<pid_t>, kMaxChildren> g_groups{};

void end_all_groups() {  // async-signal-safe
  for (auto& g : g_groups)
    if (const pid_t pid = g.exchange(0); pid > 0) kill(-pid, SIGKILL);
}

void on_signal(int sig) {
  end_all_groups();
  _exit(128 + sig);
}

// The X connection broke: Xlib ends the process after this, so the children go first.
int on_io_error(Display*) {
  std::fprintf(stderr, "bench_latency: the X connection broke\n");
  end_all_groups();
  _exit(1);
}

// A window that goes away while it is looked at is no reason to stop the run.
int g_x_errors = 0;
int on_x_error(Display*, XErrorEvent*) {
  ++g_x_errors;
  return 0;
}

// A child process in a group of its own (the program's web processes go with it), ended
// when the object goes. `out_fd` receives its stdout when set.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, int* out_fd = nullptr) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int out[2] = {-1, -1};
    if (out_fd) {
      if (pipe(out) != 0) die("pipe");
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
      posix_spawn_file_actions_addclose(&fa, out[0]);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (out_fd) close(out[1]);
    if (spawned != 0) {
      if (out_fd) close(out[0]);
      die("cannot start " + args[0]);
    }
    if (out_fd) *out_fd = out[0];
    for (auto& g : g_groups) {
      pid_t free_slot = 0;
      if (g.compare_exchange_strong(free_slot, pid_)) return;
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    die("too many children");
  }
  ~Child() {
    for (auto& g : g_groups) {
      pid_t mine = pid_;
      if (g.compare_exchange_strong(mine, 0)) break;
    }
    kill(-pid_, SIGTERM);
    const auto end = Clock::now() + 3s;
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > end) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    kill(-pid_, SIGKILL);  // what is left of the group
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// ---- files, stubs, the bus --------------------------------------------------------------

std::optional<std::string> read_file(const fs::path& p) {
  nim::Result<std::string> r = nim::read_file(p.string());
  return r ? std::optional<std::string>(std::move(*r)) : std::nullopt;
}

void write_file(const fs::path& p, const std::string& text) {
  if (!nim::create_directories(p.parent_path().string()) || !nim::replace_file(p.string(), text))
    die("cannot write " + p.string());
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = 1ms) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

// http_stub.py in `dir` with these answers; gives its port.
std::unique_ptr<Child> start_stub(const std::string& script, const fs::path& dir, const std::string& answers, int& port) {
  write_file(dir / "answers.json", answers);
  int fd = -1;
  auto child = std::make_unique<Child>(std::vector<std::string>{"python3", script, "--dir", dir.string()}, &fd);
  std::string line;
  const auto end = Clock::now() + 10s;
  while (line.find('\n') == std::string::npos && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  port = std::atoi(line.c_str());
  if (port <= 0) die("stub did not start");
  return child;
}

std::string command_output(const std::string& command) {
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool bus_name_owned(const std::string& name) {
  return command_output("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                        "--method org.freedesktop.DBus.NameHasOwner " + name)
             .find("true") != std::string::npos;
}

// Read once a figure has been taken, outside the timing.
std::string clipboard_text() { return command_output("timeout 5 xclip -o -selection clipboard"); }

// ---- X ----------------------------------------------------------------------------------

std::string window_name(Display* dpy, Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(dpy, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

// What the X server tells about the tooltip window and the clipboard, each event with the
// moment it was read.
class Watch {
 public:
  explicit Watch(Display* dpy) : dpy_(dpy) {
    int error_base = 0;
    if (!XDamageQueryExtension(dpy, &damage_base_, &error_base)) die("no X Damage extension");
    if (!XFixesQueryExtension(dpy, &fixes_base_, &error_base)) die("no XFixes extension");
    clipboard_ = XInternAtom(dpy, "CLIPBOARD", False);
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    XFixesSelectSelectionInput(dpy, DefaultRootWindow(dpy), clipboard_, XFixesSetSelectionOwnerNotifyMask);
    XSync(dpy, False);
  }
  ~Watch() {
    if (damage_) XDamageDestroy(dpy_, damage_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  struct Seen {
    std::optional<Clock::time_point> mapped, unmapped, drawn_at_size, owner_changed;
    int height = 0;  // the tooltip's height now
  };

  // Clears what was seen (the events queued so far are read first).
  void reset() {
    pump(0ms);
    seen_ = Seen{};
    seen_.height = height_;
    want_height_ = 0;
  }
  // The first draw of the tooltip at this height, once it is mapped, is what counts.
  void want_draw_at(int height) { want_height_ = height; }
  const Seen& seen() const { return seen_; }
  int height() const { return height_; }

  // Reads events until `done` holds or the time runs out.
  bool until(const std::function<bool(const Seen&)>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done(seen_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) return false;
      pump(std::min(left, 50ms));
    }
    return true;
  }

 private:
  void pump(std::chrono::milliseconds wait) {
    if (!XPending(dpy_)) {
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(wait.count()));
    }
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      handle(e, Clock::now());
    }
  }

  void handle(const XEvent& e, Clock::time_point at) {
    if (e.type == MapNotify && !tooltip_ && window_name(dpy_, e.xmap.window) == "Nimbrel Tooltip") adopt(e.xmap.window);
    if (e.type == fixes_base_ + XFixesSelectionNotify) {
      const auto& s = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
      if (s.selection == clipboard_ && !seen_.owner_changed) seen_.owner_changed = at;
      return;
    }
    if (!tooltip_) return;
    if (e.type == damage_base_ + XDamageNotify) {
      const auto& d = reinterpret_cast<const XDamageNotifyEvent&>(e);
      if (d.drawable != tooltip_) return;
      XDamageSubtract(dpy_, damage_, None, None);
      if (mapped_ && want_height_ && height_ == want_height_ && !seen_.drawn_at_size) seen_.drawn_at_size = at;
      return;
    }
    switch (e.type) {
      case MapNotify:
        if (e.xmap.window != tooltip_) return;
        mapped_ = true;
        if (!seen_.mapped) seen_.mapped = at;
        return;
      case UnmapNotify:
        if (e.xunmap.window != tooltip_) return;
        mapped_ = false;
        if (!seen_.unmapped) seen_.unmapped = at;
        return;
      case ConfigureNotify:
        if (e.xconfigure.window != tooltip_) return;
        height_ = e.xconfigure.height;
        seen_.height = height_;
        return;
      default:
        return;
    }
  }

  // The tooltip's X window, first seen when it is mapped: its size and its damage are
  // followed from then on.
  void adopt(Window w) {
    tooltip_ = w;
    XSelectInput(dpy_, w, StructureNotifyMask);
    damage_ = XDamageCreate(dpy_, w, XDamageReportNonEmpty);
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy_, w, &a)) height_ = a.height;
    mapped_ = true;
  }

  Display* dpy_;
  int damage_base_ = 0, fixes_base_ = 0;
  Atom clipboard_ = None;
  Window tooltip_ = 0;
  Damage damage_ = 0;
  bool mapped_ = false;
  int height_ = 0;
  int want_height_ = 0;
  Seen seen_;
};

void key_chord(Display* dpy, KeySym key, Clock::time_point& pressed) {
  const KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L), alt = XKeysymToKeycode(dpy, XK_Alt_L),
                k = XKeysymToKeycode(dpy, key);
  XTestFakeKeyEvent(dpy, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(dpy, alt, True, CurrentTime);
  XSync(dpy, False);
  pressed = Clock::now();
  XTestFakeKeyEvent(dpy, k, True, CurrentTime);
  XTestFakeKeyEvent(dpy, k, False, CurrentTime);
  XTestFakeKeyEvent(dpy, alt, False, CurrentTime);
  XTestFakeKeyEvent(dpy, ctrl, False, CurrentTime);
  XSync(dpy, False);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void report(const char* what, std::vector<double> v, unsigned floor_ms, const char* floor_note) {
  if (v.empty()) {
    std::printf("%-40s no successful press\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  std::printf("%-40s n=%-3zu median %5.0f  min %5.0f  max %5.0f ms | fixed waits before it %4u ms (%s) | "
              "median/waits %.2f\n",
              what, v.size(), median, v.front(), v.back(), floor_ms, floor_note, median / floor_ms);
}

// The translation of answer k: one line, or two, in turn.
std::string read_answer(int k) { return k % 2 ? "Bonjour " + std::to_string(k) + "\nSalut" : "Bonjour " + std::to_string(k); }

}  // namespace

int bench(int argc, char** argv) {
  const fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
  std::string stub_script, nimbrel = (self.parent_path() / "nimbrel").string();
  int presses = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--stub") stub_script = argv[i + 1];
    else if (a == "--nimbrel") nimbrel = argv[i + 1];
    else if (a == "--presses") presses = std::max(1, std::atoi(argv[i + 1]));
    else die("unknown argument " + a);
  }
  if (stub_script.empty()) die("usage: bench_latency --stub PATH/http_stub.py [--nimbrel PATH] [--presses N]");

  char tmpl[] = "/tmp/nim-bench-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  const fs::path dir = tmpl;
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_dir{dir};

  constexpr int kWarmUps = 2;
  // Every press gets its own answer, so each write changes the field to a new text.
  std::string google = "[", gemini = "[";
  for (int i = 0; i < presses + kWarmUps; ++i) {
    const std::string sep = i ? "," : "";
    const std::string translation = "[[[" + json_string(read_answer(i)) + ",\"Hola\"]]]";
    google += sep + "{\"status\":200,\"body\":" + json_string(translation) + "}";
    const std::string body =
        R"({"candidates":[{"content":{"parts":[{"text":"Texto )" + std::to_string(i) + R"("}]}}]})";
    gemini += sep + "{\"status\":200,\"body\":" + json_string(body) + "}";
  }
  int google_port = 0, gemini_port = 0;
  auto google_stub = start_stub(stub_script, dir / "google", google + "]", google_port);
  auto gemini_stub = start_stub(stub_script, dir / "gemini", gemini + "]", gemini_port);

  write_file(dir / "config/app.nimbrel/settings.json",
             R"({"api_key":"bench-key","target_lang":"Español","tone":"neutro","read_lang":"Francés",)"
             R"("hotkey_write":"ctrl+alt+t","hotkey_read":"ctrl+alt+s","enabled":true})");
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("NIMBREL_TRANSLATE_URL", ("http://127.0.0.1:" + std::to_string(google_port)).c_str(), 1);
  setenv("NIMBREL_GEMINI_URL", ("http://127.0.0.1:" + std::to_string(gemini_port)).c_str(), 1);
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  setenv("NO_AT_BRIDGE", "1", 1);

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) die("no X display");
  struct CloseDisplay {
    Display* dpy;
    ~CloseDisplay() { XCloseDisplay(dpy); }
  } close_display{dpy};
  Watch watch(dpy);

  Child program({nimbrel, "--hidden"});
  if (!wait_until([&] { return bus_name_owned("org.kde.StatusNotifierItem-" + std::to_string(program.pid()) + "-1"); },
                  20s, 100ms))
    die("the program did not come up");

  const fs::path field = dir / "field.txt";
  Child target({(self / "nim_target_app").string(), "--out", field.string(), "--entry", "--title", "nim-bench-target",
                "--text", "Hola", "--select", "0:-1"});
  if (!wait_until([&] { return read_file(field).has_value(); }, 10s, 10ms)) die("target not ready");

  // The user's clipboard text, which each flow puts back when it ends.
  const std::string earlier = "earlier clipboard text";
  write_file(dir / "earlier.txt", earlier);
  Child clip_owner({"xclip", "-quiet", "-selection", "clipboard", "-i", (dir / "earlier.txt").string()});
  if (!wait_until([&] { return clipboard_text() == earlier; }, 5s, 20ms)) die("xclip did not take the clipboard");

  const auto read_press = [&](int i, Clock::time_point& t0) {
    XTestFakeMotionEvent(dpy, -1, 300 + 10 * (i % 40), 300, CurrentTime);
    XSync(dpy, False);
    watch.reset();
    key_chord(dpy, XK_s, t0);
  };

  // Warm-up: one tooltip of each height, each fitted to its text and hidden by its timer.
  std::array<int, 2> final_height{};
  for (int i = 0; i < kWarmUps; ++i) {
    Clock::time_point t0;
    read_press(i, t0);
    if (!watch.until([](const Watch::Seen& s) { return s.mapped.has_value(); }, 20s))
      die("warm-up press " + std::to_string(i) + ": no tooltip");
    if (!watch.until([](const Watch::Seen& s) { return s.unmapped.has_value(); }, 20s))
      die("warm-up press " + std::to_string(i) + ": the tooltip stayed up (its page never got the text)");
    final_height[i % 2] = watch.height();
    std::this_thread::sleep_for(200ms);
  }
  if (final_height[0] == final_height[1]) die("one- and two-line tooltips have the same height");

  std::vector<double> mapped_ms, drawn_ms, write_ms, write_end_ms;
  for (int i = kWarmUps; i < presses + kWarmUps; ++i) {
    Clock::time_point t0;
    read_press(i, t0);
    watch.want_draw_at(final_height[i % 2]);
    const bool drawn = watch.until([](const Watch::Seen& s) { return s.drawn_at_size.has_value(); }, 10s);
    if (watch.seen().mapped) mapped_ms.push_back(ms_between(t0, *watch.seen().mapped));
    if (drawn)
      drawn_ms.push_back(ms_between(t0, *watch.seen().drawn_at_size));
    else
      std::fprintf(stderr, "read press %d: no draw at height %d (height %d)\n", i, final_height[i % 2],
                   watch.height());
    if (!watch.until([](const Watch::Seen& s) { return s.unmapped.has_value(); }, 20s))
      die("the tooltip did not hide");
    std::this_thread::sleep_for(200ms);
  }

  for (int i = kWarmUps; i < presses + kWarmUps; ++i) {
    // The first write takes the first answer of the write stub.
    const std::string expected = "Texto " + std::to_string(i - kWarmUps);
    Clock::time_point t0;
    watch.reset();
    key_chord(dpy, XK_t, t0);
    if (!wait_until([&] { return read_file(field) == expected; }, 10s)) {
      std::fprintf(stderr, "write press %d: field is %s\n", i, read_file(field).value_or("?").c_str());
      continue;
    }
    const Clock::time_point changed = Clock::now();
    write_ms.push_back(ms_between(t0, changed));
    // The end of the flow: the program takes the clipboard again to put the earlier text
    // back, after the field has changed.
    watch.reset();
    if (watch.until([](const Watch::Seen& s) { return s.owner_changed.has_value(); }, 5s)) {
      const Clock::time_point back = *watch.seen().owner_changed;
      if (clipboard_text() == earlier)
        write_end_ms.push_back(ms_between(t0, back));
      else
        std::fprintf(stderr, "write press %d: the clipboard does not hold the earlier text\n", i);
    }
    std::this_thread::sleep_for(300ms);
  }

  namespace wait = nim::capture_wait;
  const unsigned read_floor = wait::kSelectionAfterHold + wait::kSelectionAfterRelease + wait::kSelectionAfterCopy;
  const unsigned capture_floor =
      wait::kFieldAfterHold + wait::kFieldAfterRelease + wait::kFieldAfterSelectAll + wait::kFieldAfterCopy;
  const unsigned field_floor = capture_floor + wait::kPasteAfterWrite;
  const unsigned back_floor = field_floor + wait::kPasteAfterPaste;
  const std::string field_note = "capture " + std::to_string(capture_floor) + " + paste " +
                                 std::to_string(wait::kPasteAfterWrite) + " before Ctrl+V";
  const std::string back_note = "the same + " + std::to_string(wait::kPasteAfterPaste) + " after Ctrl+V";

  std::printf("nimbrel hotkey latency over %d presses (stub servers on loopback, Xvfb); tooltip heights %d/%d px\n",
              presses, final_height[0], final_height[1]);
  report("read: press -> tooltip mapped", mapped_ms, read_floor, "selection capture");
  report("read: press -> first draw at final size", drawn_ms, read_floor, "selection capture");
  report("write: press -> field's new text", write_ms, field_floor, field_note.c_str());
  report("write: press -> clipboard back", write_end_ms, back_floor, back_note.c_str());
  if (g_x_errors) std::printf("X errors seen and passed over: %d\n", g_x_errors);
  const auto all = static_cast<std::size_t>(presses);
  return drawn_ms.size() == all && write_ms.size() == all && write_end_ms.size() == all ? 0 : 1;
}

int main(int argc, char** argv) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, on_signal);
  XSetErrorHandler(on_x_error);
  XSetIOErrorHandler(on_io_error);
  try {
    return bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_latency: %s\n", e.what());
    return 1;
  }
}
