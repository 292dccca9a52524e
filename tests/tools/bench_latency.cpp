// bench_latency: how long the two hotkeys take on the whole stack, not a test.
//
//   bench_latency --stub tests/tools/http_stub.py [--nimbrel build/nimbrel] [--presses N]
//
// Run it inside an X server and a D-Bus session (tests/tools/bench_latency.sh does that).
// It starts two stub servers on loopback for the translation services, the program with
// settings of its own (hidden), and nim_target_app (beside this program) with its field
// selected, then presses the hotkeys through XTest:
//   read:  from the key press to the tooltip window being mapped; waits for it to hide;
//   write: from the key press to the target field holding the stub's answer, and on to
//          the earlier clipboard text being back (the end of the flow).
// It prints median, minimum and maximum of N presses beside the fixed waits of each path.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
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
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <sstream>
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

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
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

// A child process, ended when the object goes. `out_fd` receives its stdout when set.
class Child {
 public:
  Child(const std::vector<std::string>& args, int* out_fd = nullptr) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int out[2] = {-1, -1};
    if (out_fd) {
      if (pipe(out) != 0) die("pipe");
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
      posix_spawn_file_actions_addclose(&fa, out[0]);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
    if (out_fd) {
      close(out[1]);
      *out_fd = out[0];
    }
  }
  ~Child() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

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

bool bus_name_owned(const std::string& name) {
  FILE* p = popen(("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                   "--method org.freedesktop.DBus.NameHasOwner " + name + " 2>/dev/null").c_str(), "r");
  if (!p) return false;
  char buf[64] = {};
  const std::size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  return std::string(buf, n).find("true") != std::string::npos;
}

std::string clipboard_text() {
  FILE* p = popen("xclip -o -selection clipboard 2>/dev/null", "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string window_name(Display* dpy, Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(dpy, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

// Waits for a map or unmap of a top-level window named `title`; false on time-out.
bool wait_map_event(Display* dpy, int type, const std::string& title, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      Window w = e.type == MapNotify ? e.xmap.window : e.type == UnmapNotify ? e.xunmap.window : 0;
      if (e.type == type && w && window_name(dpy, w) == title) return true;
    }
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, 5);
  }
  return false;
}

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

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void report(const char* what, std::vector<double> v, int floor_ms, const char* floor_note) {
  if (v.empty()) {
    std::printf("%-34s no successful press\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  std::printf("%-34s n=%zu  median %6.0f ms  min %6.0f ms  max %6.0f ms   fixed waits %d ms (%s)\n", what, v.size(),
              median, v.front(), v.back(), floor_ms, floor_note);
}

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

  // Every press gets its own answer, so each write changes the field to a new text.
  std::string google = "[", gemini = "[";
  for (int i = 0; i < presses; ++i) {
    const std::string sep = i ? "," : "";
    google += sep + R"({"status":200,"body":"[[[\"Bonjour\",\"Hola\"]]]"})";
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
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);

  Child program({nimbrel, "--hidden"});
  if (!wait_until([&] { return bus_name_owned("org.kde.StatusNotifierItem-" + std::to_string(program.pid()) + "-1"); },
                  20s, 100ms))
    die("the program did not come up");
  std::this_thread::sleep_for(1500ms);  // the tooltip page starts listening

  const fs::path field = dir / "field.txt";
  Child target({(self / "nim_target_app").string(), "--out", field.string(), "--entry", "--title", "nim-bench-target",
                "--text", "Hola", "--select", "0:-1"});
  if (!wait_until([&] { return read_file(field).has_value(); }, 10s, 10ms)) die("target not ready");

  // The user's clipboard text, which each flow puts back when it ends.
  const std::string earlier = "earlier clipboard text";
  write_file(dir / "earlier.txt", earlier);
  Child clip_owner({"xclip", "-quiet", "-selection", "clipboard", "-i", (dir / "earlier.txt").string()});
  if (!wait_until([&] { return clipboard_text() == earlier; }, 5s, 20ms)) die("xclip did not take the clipboard");

  std::vector<double> read_ms, write_ms, write_end_ms;
  for (int i = 0; i < presses; ++i) {
    XTestFakeMotionEvent(dpy, -1, 300 + 10 * i, 300, CurrentTime);
    XSync(dpy, False);
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
    }
    Clock::time_point t0;
    key_chord(dpy, XK_s, t0);
    if (!wait_map_event(dpy, MapNotify, "Nimbrel Tooltip", 10s)) {
      std::fprintf(stderr, "read press %d: no tooltip\n", i);
      continue;
    }
    read_ms.push_back(ms_since(t0));
    if (!wait_map_event(dpy, UnmapNotify, "Nimbrel Tooltip", 15s)) die("the tooltip did not hide");
    std::this_thread::sleep_for(200ms);
  }
  for (int i = 0; i < presses; ++i) {
    const std::string expected = "Texto " + std::to_string(i);
    Clock::time_point t0;
    key_chord(dpy, XK_t, t0);
    if (!wait_until([&] { return read_file(field) == expected; }, 10s)) {
      std::fprintf(stderr, "write press %d: field is %s\n", i, read_file(field).value_or("?").c_str());
      continue;
    }
    write_ms.push_back(ms_since(t0));
    // The end of the flow as the user can see it: the earlier clipboard text is back.
    if (wait_until([&] { return clipboard_text() == earlier; }, 5s)) write_end_ms.push_back(ms_since(t0));
    std::this_thread::sleep_for(300ms);
  }

  std::printf("nimbrel hotkey latency over %d presses (stub servers on loopback, Xvfb)\n", presses);
  report("read: press -> tooltip mapped", read_ms, 340, "selection capture");
  report("write: press -> field's new text", write_ms, 770,
         "capture 440 + paste 330; the last 250 come after the text is in");
  report("write: press -> clipboard back", write_end_ms, 770, "capture 440 + paste 330");
  XCloseDisplay(dpy);
  fs::remove_all(dir);
  return read_ms.size() == static_cast<std::size_t>(presses) && write_ms.size() == static_cast<std::size_t>(presses)
             ? 0
             : 1;
}

int main(int argc, char** argv) {
  try {
    return bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_latency: %s\n", e.what());
    return 1;
  }
}
