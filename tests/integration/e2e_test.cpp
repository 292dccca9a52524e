// The whole program under Xvfb: the real nimbrel binary with its settings in a folder of
// the test's own, stub servers on loopback (tests/tools/http_stub.py) in place of both
// translation services, the test's GTK program (nim_target_app) as the focused
// application, xdotool for the hotkeys and the pointer, xclip for the clipboard. Each test
// checks what a user would see: the field's text, the clipboard, the tooltip window's
// place and visibility, the settings window.

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_text.h"
#include "integration/support/stub_process.h"
#include "integration/support/x11_probe.h"
#include "platform/linux/x11.h"  // after gtest, whose names Xlib's macros would take
#include "support/files.h"

extern char** environ;

namespace nim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::TempDir;
using testing_support::wait_until;
using testing_support::XWindowInfo;

constexpr const char* kTooltipTitle = "Nimbrel Tooltip";
constexpr const char* kMainTitle = "Nimbrel";
constexpr const char* kTargetTitle = "nim-e2e-target";

using test::file_text;
using test::spit;

// Runs a command line to its end (at most 10 s) and gives its standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(("timeout 10 " + command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string clipboard_text() { return run("xclip -o -selection clipboard"); }

fs::path build_tests_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// One stub server: answers in order from its answers.json, every request kept in its folder.
class Stub {
 public:
  // With a `gate`, every answer waits until open_gate() (the request is kept at once).
  Stub(const fs::path& dir, const std::vector<std::pair<int, std::string>>& answers, bool hang = false,
       bool gate = false)
      : dir_(dir), process_(args(dir, answers, hang, gate)) {}
  void open_gate() const { spit(dir_ / "gate", ""); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  int port() const { return process_.port(); }
  // The raw request N (request line, headers, body), once it has arrived.
  std::optional<std::string> request(int n) const {
    return file_text(dir_ / ("request-" + std::to_string(n) + ".txt"));
  }
  bool wait_request(int n, std::chrono::milliseconds limit) const {
    return wait_until([&] { return request(n).has_value(); }, limit);
  }

 private:
  static std::vector<std::string> args(const fs::path& dir, const std::vector<std::pair<int, std::string>>& answers,
                                       bool hang, bool gate) {
    Json list = Json::array();
    for (const auto& [status, body] : answers) {
      list.push_back({{"status", status}, {"body", body}});
      if (gate) list.back()["wait_for"] = "gate";
    }
    spit(dir / "answers.json", list.dump());
    std::vector<std::string> a = {"python3", std::string(NIMBREL_TOOLS_DIR) + "/http_stub.py", "--dir", dir.string()};
    if (hang) a.push_back("--hang");
    return a;
  }
  fs::path dir_;
  testing_support::StubProcess process_;
};

std::string request_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

std::string gemini_text(const std::string& text) {
  return Json{{"candidates", Json::array({{{"content", {{"parts", Json::array({{{"text", text}}})}}}}})}}.dump();
}
std::string gemini_error(const std::string& message) { return Json{{"error", {{"message", message}}}}.dump(); }

// Another program holding the clipboard with a text until someone else takes it.
class ClipboardOwner {
 public:
  ClipboardOwner(const fs::path& file, const std::string& text) {
    spit(file, text);
    xclip_ = std::make_unique<Process>(std::vector<std::string>{
        "/bin/sh", "-c", "exec xclip -quiet -selection clipboard -i " + quoted(file.string()) + " >/dev/null 2>&1"});
    ready_ = wait_until([&] { return clipboard_text() == text; }, 5s);
  }
  bool ready() const { return ready_; }

 private:
  std::unique_ptr<Process> xclip_;
  bool ready_ = false;
};

// The test's own programs around the clipboard (tests/tools/nim_clipboard_watch.c): a
// clipboard history recording every text offered, a clipboard manager keeping what is handed
// to it, an owner offering several forms.
class ClipboardWatch {
 public:
  ClipboardWatch(const fs::path& dir, std::vector<std::string> args) {
    const fs::path ready = dir / "watch-ready";
    fs::remove(ready);
    args.insert(args.begin(), {(build_tests_dir() / "nim_clipboard_watch").string(), "--ready", ready.string()});
    process_ = std::make_unique<Process>(args);
    ready_ = wait_until([&] { return fs::exists(ready); }, 10s);
  }
  bool ready() const { return ready_; }

 private:
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

// Whether any program holds the CLIPBOARD.
bool clipboard_has_owner() {
  testing_support::ProbeDisplay display = testing_support::open_probe_display();
  return display && XGetSelectionOwner(display.get(), XInternAtom(display.get(), "CLIPBOARD", False)) != None;
}

std::optional<XWindowInfo> mapped_window(const std::string& title) {
  for (auto& w : testing_support::windows_named(title))
    if (w.mapped && w.width > 10) return w;
  return std::nullopt;
}

// A second X client: it sees the program's hotkey grab, presses chords and reads what a
// window shows.
class XClient {
 public:
  XClient() : dpy_(XOpenDisplay(nullptr)) {}
  ~XClient() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // Whether another client holds a grab of the combination on the root window: a grab of
  // ours is refused with BadAccess then. The server is grabbed meanwhile, so that a grab of
  // ours that succeeds is gone again before the program's own request is looked at.
  bool held(KeySym key, unsigned modifiers) {
    const KeyCode code = XKeysymToKeycode(dpy_, key);
    const Window root = DefaultRootWindow(dpy_);
    XSync(dpy_, False);
    refused_ = false;
    XErrorHandler previous = XSetErrorHandler(note_error);
    XGrabServer(dpy_);
    XGrabKey(dpy_, code, modifiers, root, False, GrabModeAsync, GrabModeAsync);
    XUngrabKey(dpy_, code, modifiers, root);
    XUngrabServer(dpy_);
    XSync(dpy_, False);
    XSetErrorHandler(previous);
    return refused_;
  }

  // Ctrl+Alt+key through XTest, as a user's chord reaches the server.
  void press_chord(KeySym key) {
    const KeyCode ctrl = XKeysymToKeycode(dpy_, XK_Control_L), alt = XKeysymToKeycode(dpy_, XK_Alt_L),
                  k = XKeysymToKeycode(dpy_, key);
    for (KeyCode c : {ctrl, alt, k}) XTestFakeKeyEvent(dpy_, c, True, CurrentTime);
    for (KeyCode c : {k, alt, ctrl}) XTestFakeKeyEvent(dpy_, c, False, CurrentTime);
    XSync(dpy_, False);
  }

  // Whether the window shows a light tip with dark glyphs on it, as the tooltip page draws
  // a text; an empty page leaves the window transparent black.
  bool shows_text(unsigned long window, int width, int height) {
    XSync(dpy_, False);
    refused_ = false;
    XErrorHandler previous = XSetErrorHandler(note_error);
    XImage* image = XGetImage(dpy_, window, 0, 0, width, height, AllPlanes, ZPixmap);
    XSync(dpy_, False);
    XSetErrorHandler(previous);
    if (!image) return false;
    const auto channels = [&](int x, int y) {
      const unsigned long p = XGetPixel(image, x, y);
      return std::array<unsigned, 3>{static_cast<unsigned>((p >> 16) & 0xff), static_cast<unsigned>((p >> 8) & 0xff),
                                     static_cast<unsigned>(p & 0xff)};
    };
    int light = 0, glyph = 0;
    for (int y = 0; y < height; ++y) {
      int first_light = -1, last_light = -1;
      for (int x = 0; x < width; ++x) {
        const auto c = channels(x, y);
        if (c[0] >= 0xd0 && c[1] >= 0xd0 && c[2] >= 0xd0) {
          ++light;
          if (first_light < 0) first_light = x;
          last_light = x;
        }
      }
      for (int x = first_light + 1; first_light >= 0 && x < last_light; ++x) {
        const auto c = channels(x, y);
        if (c[0] <= 0x60 && c[1] <= 0x60 && c[2] <= 0x60) ++glyph;
      }
    }
    XDestroyImage(image);
    return light > 1000 && glyph > 20;
  }

  // The pixels of a rectangle of the window, row by row; empty when it cannot be read.
  std::vector<unsigned long> pixels(unsigned long window, int x, int y, int width, int height) {
    XSync(dpy_, False);
    XErrorHandler previous = XSetErrorHandler(note_error);
    XImage* image = XGetImage(dpy_, window, x, y, width, height, AllPlanes, ZPixmap);
    XSync(dpy_, False);
    XSetErrorHandler(previous);
    std::vector<unsigned long> out;
    if (!image) return out;
    for (int j = 0; j < height; ++j)
      for (int i = 0; i < width; ++i) out.push_back(XGetPixel(image, i, j));
    XDestroyImage(image);
    return out;
  }

  // How many pixels in the rectangle are drawn in the pages' error red (#c9282e, with the
  // text's antialiasing).
  int red_pixels(unsigned long window, int x, int y, int width, int height) {
    XSync(dpy_, False);
    XErrorHandler previous = XSetErrorHandler(note_error);
    XImage* image = XGetImage(dpy_, window, x, y, width, height, AllPlanes, ZPixmap);
    XSync(dpy_, False);
    XSetErrorHandler(previous);
    if (!image) return 0;
    int red = 0;
    for (int j = 0; j < height; ++j)
      for (int i = 0; i < width; ++i) {
        const unsigned long p = XGetPixel(image, i, j);
        const int r = static_cast<int>((p >> 16) & 0xff), g = static_cast<int>((p >> 8) & 0xff),
                  b = static_cast<int>(p & 0xff);
        if (r > 150 && r - g > 70 && r - b > 60) ++red;
      }
    XDestroyImage(image);
    return red;
  }

 private:
  static int note_error(Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) refused_ = true;
    return 0;
  }
  static inline bool refused_ = false;
  Display* dpy_;
};

class EndToEnd : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path(); }

  // Stubs for both services, then the program with its settings (an API key, the default
  // hotkeys), started hidden; waits until its set-up has run.
  void start(const std::vector<std::pair<int, std::string>>& google,
             const std::vector<std::pair<int, std::string>>& gemini, bool gemini_hangs = false,
             const std::string& timeout_ms = "") {
    ASSERT_NO_FATAL_FAILURE(launch(google, gemini, gemini_hangs, timeout_ms));
    // The setup hook registers the hotkeys before it puts up the tray item on the bus.
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(program_->pid()) + "-1";
    const bool ready = wait_until(
        [&] {
          return run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                     "--method org.freedesktop.DBus.NameHasOwner " + item)
                     .find("true") != std::string::npos;
        },
        20s);
    ASSERT_TRUE(ready) << "the program did not come up";
    ASSERT_TRUE(program_->running());
  }

  // The stubs and the program, without waiting for anything of the program's.
  void launch(const std::vector<std::pair<int, std::string>>& google,
              const std::vector<std::pair<int, std::string>>& gemini, bool gemini_hangs = false,
              const std::string& timeout_ms = "") {
    google_ = std::make_unique<Stub>(dir() / "google", google);
    gemini_ = std::make_unique<Stub>(dir() / "gemini", gemini, gemini_hangs, gemini_gated_);
    ASSERT_GT(google_->port(), 0);
    ASSERT_GT(gemini_->port(), 0);

    const fs::path config = dir() / "config";
    spit(config / "app.nimbrel" / "settings.json",
               R"({"api_key":"e2e-key","target_lang":"Inglés","tone":"formal","read_lang":"Francés",)"
               R"("hotkey_write":"ctrl+alt+t","hotkey_read":"ctrl+alt+s","enabled":true})");
    std::map<std::string, std::string> env = {
        {"HOME", dir().string()},
        {"XDG_CONFIG_HOME", config.string()},
        {"NIMBREL_TRANSLATE_URL", google_->origin()},
        {"NIMBREL_GEMINI_URL", gemini_->origin()},
        {"no_proxy", "127.0.0.1,localhost"},
        {"NO_PROXY", "127.0.0.1,localhost"},
        {"NO_AT_BRIDGE", "1"},  // HOME is the test's: no accessibility bus to look for
    };
    if (!timeout_ms.empty()) env["NIMBREL_HTTP_TIMEOUT_MS"] = timeout_ms;
    for (const auto& [name, value] : extra_env_) env[name] = value;
    if (trace_tooltip_) env["NIMBREL_TRACE_TOOLTIP"] = "1";
    // Its standard error goes to a file of the test's own (sanitizer reports included).
    program_ = std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" --hidden 2>>\"$1\"", NIMBREL_BINARY,
                                 program_log().string()},
        env);
  }

  // The target program with a single-line field holding `text`, all of it selected when
  // `select_all`; waits until it has the focus.
  void open_target(const std::string& text, bool select_all, const std::vector<std::string>& options = {}) {
    target_ = open_field_window(kTargetTitle, field_file(), text, select_all, options);
    ASSERT_TRUE(file_text(field_file()).has_value());
  }
  static std::unique_ptr<Process> open_field_window(const std::string& title, const fs::path& out,
                                                    const std::string& text, bool select_all,
                                                    const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {(build_tests_dir() / "nim_target_app").string(), "--out", out.string(),
                                     "--entry", "--title", title, "--text", text};
    if (select_all) argv.insert(argv.end(), {"--select", "0:-1"});
    argv.insert(argv.end(), options.begin(), options.end());
    auto window = std::make_unique<Process>(argv, std::map<std::string, std::string>{{"NO_AT_BRIDGE", "1"}});
    EXPECT_TRUE(wait_until([&] { return file_text(out).has_value(); }, 10s)) << title << " not ready";
    return window;
  }
  fs::path field_file() const { return dir() / "field.txt"; }
  std::string field_text() const { return file_text(field_file()).value_or("<no field>"); }

  void own_clipboard(const std::string& text) {
    clip_owner_ = std::make_unique<ClipboardOwner>(dir() / "earlier.txt", text);
    ASSERT_TRUE(clip_owner_->ready());
  }

  fs::path program_log() const { return dir() / "program-stderr.txt"; }
  // The heights the tooltip's page has asked for so far, from the trace.
  std::vector<double> asked_heights() const {
    std::vector<double> out;
    std::istringstream lines(file_text(program_log()).value_or(""));
    const std::string mark = "nimbrel: resize_tooltip height ";
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(mark, 0) == 0) out.push_back(std::stod(line.substr(mark.size())));
    return out;
  }

  static std::string tray_item(pid_t pid) { return "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1"; }
  static bool bus_has(const std::string& name) {
    return run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
               "--method org.freedesktop.DBus.NameHasOwner " + name)
               .find("true") != std::string::npos;
  }
  // The tray items on the bus other than the one of `pid`, as their process ids.
  static std::vector<pid_t> other_tray_items(pid_t pid) {
    std::vector<pid_t> out;
    const std::string names = run("gdbus call --session --dest org.freedesktop.DBus --object-path "
                                  "/org/freedesktop/DBus --method org.freedesktop.DBus.ListNames");
    const std::string prefix = "'org.kde.StatusNotifierItem-";
    for (std::size_t at = names.find(prefix); at != std::string::npos; at = names.find(prefix, at + 1)) {
      const pid_t other = static_cast<pid_t>(std::atol(names.c_str() + at + prefix.size()));
      if (other > 0 && other != pid) out.push_back(other);
    }
    return out;
  }
  // Chooses an entry of the tray menu of `pid`: 1 "Ajustes", 2 "Reiniciar", 3 "Salir". The
  // call goes straight from this process, so it lands within milliseconds.
  static void click_tray(pid_t pid, int id) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    GVariant* r = g_dbus_connection_call_sync(bus, tray_item(pid).c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                              "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    g_object_unref(bus);
  }

  static void press(const std::string& keys) { run("xdotool key " + keys); }
  static void move_pointer(int x, int y) { run("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y)); }

  bool trace_tooltip_ = false;
  bool gemini_gated_ = false;  // the rewrite answers wait for gemini_->open_gate()
  std::map<std::string, std::string> extra_env_;  // for the program
  TempDir tmp_;
  std::unique_ptr<Stub> google_, gemini_;
  std::unique_ptr<Process> program_, target_;
  std::unique_ptr<ClipboardOwner> clip_owner_;
};

TEST_F(EndToEnd, ReadHotkeyShowsTheTranslationBesideThePointerAndHidesIt) {
  const std::string translation = "Tom et Jerry  au café cet été\n";
  start({{200, Json::array({Json::array({Json::array({translation, "x"})})}).dump()}}, {});
  open_target("Tom & Jerry  en el café este verano", true);
  own_clipboard("earlier text ✓");
  move_pointer(400, 300);

  press("ctrl+alt+s");

  ASSERT_TRUE(google_->wait_request(0, 5s));
  EXPECT_EQ(request_line(*google_->request(0)),
            "GET /translate_a/single?client=gtx&sl=auto&tl=fr&dt=t&q=Tom+%26+Jerry++en+el+caf%C3%A9+este+verano "
            "HTTP/1.1");
  std::optional<XWindowInfo> tooltip;
  ASSERT_TRUE(wait_until([&] { return (tooltip = mapped_window(kTooltipTitle)).has_value(); }, 5s));
  EXPECT_EQ(tooltip->x, 414);
  EXPECT_EQ(tooltip->y, 318);

  // The page's timer: 3,000 ms + 35 ms for each of the 30 UTF-16 units, about 4 s.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(mapped_window(kTooltipTitle).has_value()) << "hid before its time";
  EXPECT_TRUE(wait_until([] { return !mapped_window(kTooltipTitle); }, 6s)) << "did not hide by itself";

  EXPECT_EQ(clipboard_text(), "earlier text ✓");
  EXPECT_FALSE(mapped_window(kMainTitle).has_value());
}

// With a window manager or without one, the tooltip's X window has the height its page
// asked for after each text: growing and shrinking, pressed again while it is shown and
// pressed after it was hidden. A window sized while hidden maps at its new height.
class TooltipHeight : public EndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(TooltipHeight, TheWindowHasTheHeightThePageAskedForAfterEachText) {
  std::optional<testing_support::WindowManager> wm;
  if (GetParam()) {
    wm.emplace();
    ASSERT_TRUE(wm->ready()) << "openbox did not come up";
  }
  const std::string one_line = "Bonjour tout le monde, ça va bien ?";
  const std::string five_lines = "Première ligne\nDeuxième ligne\nTroisième ligne\nQuatrième ligne\nCinquième ligne";
  auto answer = [](const std::string& text) { return Json::array({Json::array({Json::array({text, "x"})})}).dump(); };
  struct Step {
    const char* what;
    bool hide_first;  // pressed after the tooltip was hidden, or while it is shown
  };
  const std::vector<Step> steps = {{"one line", true},  {"five lines", false}, {"error", false}, {"one line", false},
                                   {"five lines", true}, {"error", true},      {"one line", true}};
  std::vector<std::pair<int, std::string>> google;
  for (const Step& step : steps) {
    const std::string what = step.what;
    if (what == "error") google.push_back({200, "<html><body>Servicio no disponible</body></html>"});
    else google.push_back({200, answer(what == "one line" ? one_line : five_lines)});
  }
  trace_tooltip_ = true;
  start(google, {});
  // A first press with nothing to copy (no request made, an error shown) until the page has
  // answered it; its height is not one of the steps. It is made once the program holds the
  // hotkey, so it is taken, and only once: a second one answered late would shift every step.
  XClient x;
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(wait_until([&] { return x.held(XK_s, ControlMask | Mod1Mask); }, 20s)) << "no grab";
  press("ctrl+alt+s");
  ASSERT_TRUE(wait_until([&] { return !asked_heights().empty(); }, 20s)) << "the tooltip page never answered";
  const std::size_t base = asked_heights().size();
  ASSERT_FALSE(google_->request(0).has_value());
  open_target("Hola a todos", true);

  std::vector<int> heights;  // the height asked for at each step, clamped as the program does
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + ": " + steps[i].what + (steps[i].hide_first ? " after a hide" : " while shown"));
    std::optional<XWindowInfo> tip = testing_support::client_window(kTooltipTitle);
    if (steps[i].hide_first && tip && tip->mapped) {
      // A click on the tip hides it, as a user would.
      run("xdotool mousemove --sync " + std::to_string(tip->x + 40) + " " + std::to_string(tip->y + 20) + " click 1");
      ASSERT_TRUE(wait_until([] { auto t = testing_support::client_window(kTooltipTitle); return t && !t->mapped; }, 5s))
          << "the click did not hide the tooltip";
    } else if (!steps[i].hide_first) {
      ASSERT_TRUE(tip && tip->mapped) << "hid before the next press";
    }
    if (i == 0 || steps[i].hide_first) move_pointer(400, 300);
    press("ctrl+alt+s");
    ASSERT_TRUE(wait_until([&] { return asked_heights().size() > base + i; }, 10s)) << "the page asked for no height";
    ASSERT_EQ(asked_heights().size(), base + i + 1) << "one height per text";
    const int asked = static_cast<int>(std::clamp(asked_heights()[base + i], 48.0, 420.0));
    heights.push_back(asked);
    std::optional<int> first_mapped_height;
    EXPECT_TRUE(wait_until(
        [&] {
          tip = testing_support::client_window(kTooltipTitle);
          if (tip && tip->mapped && !first_mapped_height) first_mapped_height = tip->height;
          return tip && tip->mapped && tip->height == asked && tip->width == 380;
        },
        5s))
        << "asked for 380x" << asked << ", the window is "
        << (tip ? std::to_string(tip->width) + "x" + std::to_string(tip->height) : "gone");
    if (steps[i].hide_first) {
      EXPECT_EQ(first_mapped_height, asked) << "mapped at an earlier height";
    }
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->x, 414);
    EXPECT_EQ(tip->y, 318);
  }
  // The texts make the window grow and shrink, or the test would show nothing.
  for (std::size_t i = 1; i < heights.size(); ++i) EXPECT_NE(heights[i], heights[i - 1]) << i;
  EXPECT_GT(heights[1], heights[0]);
  EXPECT_LT(heights[2], heights[1]);
}

INSTANTIATE_TEST_SUITE_P(WindowManager, TooltipHeight, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Openbox" : "None"; });

// The first press that the program can take: right after its grab of the read hotkey
// exists, long before the tooltip page has loaded. The tooltip still comes up with the
// text drawn, and its page's timer hides it.
TEST_F(EndToEnd, AReadPressRightAfterTheGrabShowsTheTranslationAndHidesIt) {
  XClient x;
  ASSERT_TRUE(x.ok());
  ASSERT_FALSE(x.held(XK_s, ControlMask | Mod1Mask)) << "another program holds the read hotkey";
  open_target("Hola", true);
  own_clipboard("earlier text ✓");
  move_pointer(400, 300);
  launch({{200, R"([[["Bonjour","Hola"]]])"}}, {});

  ASSERT_TRUE(wait_until([&] { return x.held(XK_s, ControlMask | Mod1Mask); }, 20s)) << "no grab";
  x.press_chord(XK_s);

  ASSERT_TRUE(google_->wait_request(0, 10s)) << "the press was not taken";
  std::optional<XWindowInfo> tooltip;
  ASSERT_TRUE(wait_until([&] { return (tooltip = mapped_window(kTooltipTitle)).has_value(); }, 10s));
  EXPECT_EQ(tooltip->x, 414);
  EXPECT_EQ(tooltip->y, 318);
  // The page has drawn its tip with the text.
  EXPECT_TRUE(wait_until(
      [&] {
        tooltip = mapped_window(kTooltipTitle);
        return tooltip && x.shows_text(tooltip->id, tooltip->width, tooltip->height);
      },
      5s));
  // Its timer: 3,000 ms + 35 ms for each of the 7 units.
  EXPECT_TRUE(wait_until([] { return !mapped_window(kTooltipTitle); }, 10s)) << "did not hide by itself";
  EXPECT_EQ(clipboard_text(), "earlier text ✓");
}

// The processes below `pid` whose name starts with `name` (the kernel keeps 15 characters).
std::vector<pid_t> descendants_named(pid_t pid, const std::string& name) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> comm;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = file_text(entry.path() / "stat").value_or("");
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(id)] = ppid;
    comm[std::stoi(id)] = stat.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> out;
  for (const auto& [p, c] : comm) {
    if (c.rfind(name.substr(0, 15), 0) != 0) continue;
    for (pid_t up = parent[p]; up > 1; up = parent.count(up) ? parent[up] : 0)
      if (up == pid) {
        out.push_back(p);
        break;
      }
  }
  return out;
}

// Where NIMBREL_E2E_SHOTS names a folder, a picture of the screen goes there.
void screenshot(const std::string& name) {
  if (const char* shots = std::getenv("NIMBREL_E2E_SHOTS"))
    run("import -window root " + quoted(std::string(shots) + "/" + name + ".png"));
}

// The pages' web process dies (killed, as the OOM killer does), or stops answering: the
// program loads both pages again, says so on standard error, and the next read press shows
// its tooltip with the text drawn; the settings window draws its page.
class EndToEndWebProcess : public EndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(EndToEndWebProcess, TheProgramCarriesOnWithFreshPages) {
  const bool stop = GetParam();  // SIGSTOP: the page never answers; else SIGKILL
  start(std::vector<std::pair<int, std::string>>(3, {200, R"([[["Bonjour tout le monde"]]])"}), {});
  open_target("Hola a todos", true);
  XClient x;
  ASSERT_TRUE(x.ok());
  move_pointer(400, 300);
  auto read_press_shows_text = [&](int request) {
    press("ctrl+alt+s");
    if (!google_->wait_request(request, 10s)) return false;
    std::optional<XWindowInfo> tip;
    return wait_until(
        [&] {
          tip = mapped_window(kTooltipTitle);
          return tip && x.shows_text(tip->id, tip->width, tip->height);
        },
        15s);
  };
  ASSERT_TRUE(read_press_shows_text(0)) << "no tooltip before the web process went";
  ASSERT_TRUE(wait_until([] { return !mapped_window(kTooltipTitle); }, 10s));

  const std::vector<pid_t> web = descendants_named(program_->pid(), "WebKitWebProcess");
  ASSERT_FALSE(web.empty()) << "no web process below the program";
  for (pid_t p : web) ::kill(p, stop ? SIGSTOP : SIGKILL);
  if (stop) {
    // The press is taken, its tooltip never sized: past the bound the process is ended.
    press("ctrl+alt+s");
    ASSERT_TRUE(google_->wait_request(1, 10s));
    EXPECT_TRUE(wait_until([&] { return file_text(program_log()).value_or("").find("did not answer") != std::string::npos; }, 30s))
        << file_text(program_log()).value_or("");
  }
  EXPECT_TRUE(wait_until([&] { return file_text(program_log()).value_or("").find("web process") != std::string::npos; }, 15s))
      << file_text(program_log()).value_or("");
  for (pid_t p : web) ::kill(p, SIGKILL);  // a stopped one that was not ended, ended here
  // A new web process has its pages.
  EXPECT_TRUE(wait_until([&] {
    std::vector<pid_t> now = descendants_named(program_->pid(), "WebKitWebProcess");
    return !now.empty() && now != web;
  }, 15s));
  ASSERT_TRUE(wait_until([] { return !mapped_window(kTooltipTitle); }, 15s));
  EXPECT_TRUE(read_press_shows_text(stop ? 2 : 1))
      << "no tooltip after the web process went\n" << file_text(program_log()).value_or("");
  screenshot(std::string("web-process-") + (stop ? "stopped" : "killed") + "-tooltip");

  // The settings window shows its page, not an empty (black) rectangle.
  run("gdbus call --session --dest " + tray_item(program_->pid()) +
      " --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.Activate 0 0");
  std::optional<XWindowInfo> main_window;
  EXPECT_TRUE(wait_until(
      [&] {
        main_window = mapped_window(kMainTitle);
        return main_window && x.shows_text(main_window->id, main_window->width, main_window->height);
      },
      15s))
      << "the settings window shows no page";
  screenshot(std::string("web-process-") + (stop ? "stopped" : "killed") + "-settings");
  EXPECT_TRUE(program_->running());
  const std::string log = file_text(program_log()).value_or("");
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEndWebProcess, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Stopped" : "Killed"; });

// The settings window, opened from the tray as a user does, once its page has drawn.
std::optional<XWindowInfo> open_settings(XClient& x, pid_t program) {
  run("gdbus call --session --dest org.kde.StatusNotifierItem-" + std::to_string(program) +
      "-1 --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.Activate 0 0");
  std::optional<XWindowInfo> w;
  if (!wait_until([&] { return (w = mapped_window(kMainTitle)) && x.shows_text(w->id, w->width, w->height); }, 20s))
    return std::nullopt;
  return w;
}
// A click at a point of the settings page (page coordinates), as a user's.
void click_at(const XWindowInfo& w, int x, int y) {
  run("xdotool mousemove --sync " + std::to_string(w.x + x) + " " + std::to_string(w.y + y) + " click 1");
}
// Places on the settings page (336 x 668).
constexpr std::pair<int, int> kGearButton{304, 31}, kBackButton{32, 31}, kApiKeyField{150, 101},
    kSearchButton{265, 417};
struct PageRect {
  int x, y, width, height;
};
constexpr PageRect kStatusLine{58, 32, 250, 15}, kUpdatesText{30, 422, 190, 14}, kTargetLanguage{30, 92, 200, 20};

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A settings change that cannot be stored: the folder is on a full disk, or read-only. The
// status line says so in error red, standard error too, and the file stays whole.
struct SaveCase {
  const char* name;
  bool full;  // else read-only
  const char* reason;
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class EndToEndSave : public EndToEnd, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(EndToEndSave, AChangeThatCannotBeStoredIsShownAsAFailure) {
  const SaveCase& c = GetParam();
  const fs::path folder = dir() / "config" / "app.nimbrel";
  fs::create_directories(folder);
  // A small file system of the test's own for the program's folder.
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{folder};
  start({}, {});
  const fs::path file = folder / "settings.json";
  const std::optional<std::string> before = file_text(file);
  ASSERT_TRUE(before.has_value());
  if (c.full) {
    std::ofstream filler(folder / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  } else {
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k,mode=0700"), 0)
        << std::strerror(errno);
  }

  XClient x;
  ASSERT_TRUE(x.ok());
  const std::optional<XWindowInfo> w = open_settings(x, program_->pid());
  ASSERT_TRUE(w) << "the settings window did not draw";
  EXPECT_EQ(x.red_pixels(w->id, kStatusLine.x, kStatusLine.y, kStatusLine.width, kStatusLine.height), 0);
  click_at(*w, kGearButton.first, kGearButton.second);
  std::this_thread::sleep_for(500ms);  // the view's entrance
  click_at(*w, kApiKeyField.first, kApiKeyField.second);
  run("xdotool type --delay 50 nueva");

  const std::string printed = std::string("nimbrel: No se pudieron guardar los ajustes: ") + c.reason;
  EXPECT_TRUE(wait_until([&] { return file_text(program_log()).value_or("").find(printed) != std::string::npos; }, 10s))
      << file_text(program_log()).value_or("");
  EXPECT_EQ(file_text(file), before) << "the file is not whole";
  click_at(*w, kBackButton.first, kBackButton.second);
  EXPECT_TRUE(wait_until(
      [&] { return x.red_pixels(w->id, kStatusLine.x, kStatusLine.y, kStatusLine.width, kStatusLine.height) > 20; },
      5s))
      << "the status line shows no error";
  screenshot(std::string("save-") + c.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEndSave,
                         ::testing::Values(SaveCase{"DiskFull", true, "No space left on device (os error 28)"},
                                           SaveCase{"ReadOnly", false, "Read-only file system (os error 30)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another program changes settings.json (a key set by hand, another language) while the
// settings window is open; the window shows it, and one edit there then saves over the new
// copy: nothing of the other program's change is lost.
TEST_F(EndToEnd, TheSettingsWindowFollowsTheFileAndAnEditSavesOverTheNewCopy) {
  start({}, {});
  XClient x;
  ASSERT_TRUE(x.ok());
  const std::optional<XWindowInfo> w = open_settings(x, program_->pid());
  ASSERT_TRUE(w) << "the settings window did not draw";
  const auto language = [&] {
    return x.pixels(w->id, kTargetLanguage.x, kTargetLanguage.y, kTargetLanguage.width, kTargetLanguage.height);
  };
  const std::vector<unsigned long> before = language();
  ASSERT_FALSE(before.empty());
  const fs::path file = dir() / "config" / "app.nimbrel" / "settings.json";
  {
    std::ofstream by_hand(file, std::ios::trunc);  // written in place, as an editor or `echo >` does
    by_hand << R"({"api_key":"puesta-a-mano","target_lang":"Ruso","tone":"formal","read_lang":"Francés",)"
            << R"("hotkey_write":"ctrl+alt+t","hotkey_read":"ctrl+alt+s","enabled":true})";
  }
  EXPECT_TRUE(wait_until([&] { return language() != before; }, 10s)) << "the window still shows the old language";
  screenshot("follows-file");

  click_at(*w, kGearButton.first, kGearButton.second);
  std::this_thread::sleep_for(500ms);
  click_at(*w, kApiKeyField.first, kApiKeyField.second);
  run("xdotool key End type --delay 50 '!'");
  Json stored;
  EXPECT_TRUE(wait_until(
      [&] {
        stored = Json::parse(file_text(file).value_or("{}"), nullptr, false);
        return stored.is_object() && stored.value("api_key", "") == "puesta-a-mano!";
      },
      10s))
      << file_text(file).value_or("<no file>");
  EXPECT_EQ(stored.value("target_lang", ""), "Ruso");
}

// "Buscar" while the update host cannot be reached: the row says that the check failed (in
// error red), not that this is the latest version; the reason goes to standard error, as it
// does for the quiet check at start.
TEST_F(EndToEnd, AFailedSearchForUpdatesSaysSo) {
  extra_env_["NIMBREL_UPDATE_URL"] = "https://127.0.0.1:9";
  start({}, {});
  const std::string failed = "nimbrel: No se pudo buscar actualizaciones: ";
  EXPECT_TRUE(wait_until([&] { return count_of(file_text(program_log()).value_or(""), failed) == 1; }, 20s))
      << "the check at start said nothing: " << file_text(program_log()).value_or("");
  XClient x;
  ASSERT_TRUE(x.ok());
  const std::optional<XWindowInfo> w = open_settings(x, program_->pid());
  ASSERT_TRUE(w) << "the settings window did not draw";
  click_at(*w, kGearButton.first, kGearButton.second);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(x.red_pixels(w->id, kUpdatesText.x, kUpdatesText.y, kUpdatesText.width, kUpdatesText.height), 0);
  click_at(*w, kSearchButton.first, kSearchButton.second);
  EXPECT_TRUE(wait_until([&] { return count_of(file_text(program_log()).value_or(""), failed) == 2; }, 20s))
      << file_text(program_log()).value_or("");
  EXPECT_TRUE(wait_until(
      [&] { return x.red_pixels(w->id, kUpdatesText.x, kUpdatesText.y, kUpdatesText.width, kUpdatesText.height) > 20; },
      5s))
      << "the updates row shows no failure";
  screenshot("search-failed");
}

struct WriteCase {
  const char* name;
  std::vector<std::pair<int, std::string>> answers;
  std::optional<std::string> pasted;  // none: the flow fails
  std::vector<std::string> models;    // asked, in order
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class EndToEndWrite : public EndToEnd, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(EndToEndWrite, WriteHotkeyRewritesTheFieldOrReportsTheFailure) {
  const WriteCase& c = GetParam();
  const std::string original = "Hola, ¿qué tal? \"mañana\" & más";
  start({}, c.answers);
  open_target(original, false);
  own_clipboard("earlier text ✓");

  press("ctrl+alt+t");

  for (std::size_t i = 0; i < c.models.size(); ++i) {
    ASSERT_TRUE(gemini_->wait_request(static_cast<int>(i), 5s)) << "request " << i;
    const std::string raw = *gemini_->request(static_cast<int>(i));
    EXPECT_EQ(request_line(raw), "POST /v1beta/models/" + c.models[i] + ":generateContent HTTP/1.1");
    EXPECT_NE(raw.find("\r\nx-goog-api-key: e2e-key\r\n"), std::string::npos);
    const Json body = Json::parse(raw.substr(raw.find("\r\n\r\n") + 4));
    const std::string prompt = body["contents"][0]["parts"][0]["text"];
    EXPECT_EQ(prompt.substr(prompt.size() - original.size() - 9), "Mensaje:\n" + original);
  }
  if (c.pasted) {
    EXPECT_TRUE(wait_until([&] { return field_text() == *c.pasted; }, 5s)) << field_text();
    EXPECT_TRUE(wait_until([] { return clipboard_text() == "earlier text ✓"; }, 3s)) << clipboard_text();
    EXPECT_FALSE(mapped_window(kMainTitle).has_value());
  } else {
    EXPECT_TRUE(wait_until([] { return mapped_window(kMainTitle).has_value(); }, 5s)) << "no settings window";
    EXPECT_EQ(field_text(), original);
    EXPECT_EQ(clipboard_text(), "earlier text ✓");
  }
  EXPECT_FALSE(gemini_->request(static_cast<int>(c.models.size())).has_value()) << "a model asked twice";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndToEndWrite,
    ::testing::Values(
        WriteCase{"FirstModelAnswers", {{200, gemini_text("\n  Hi, how are you? \"tomorrow\" & more \n")}},
                  "Hi, how are you? \"tomorrow\" & more", {"gemini-flash-latest"}},
        WriteCase{"SecondModelAfter429",
                  {{429, gemini_error("quota")}, {200, gemini_text("Hi, how are you?")}},
                  "Hi, how are you?", {"gemini-flash-latest", "gemini-flash-lite-latest"}},
        WriteCase{"BothModelsUnavailable",
                  {{503, gemini_error("overloaded")}, {503, gemini_error("overloaded")}},
                  std::nullopt, {"gemini-flash-latest", "gemini-flash-lite-latest"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A service that never answers: the request's time-out ends the write flow with an error
// (the settings window comes up, the clipboard is back), and the next press is taken.
TEST_F(EndToEnd, AHangingServiceEndsByItsTimeOutAndTheNextPressWorks) {
  start({{200, R"([[["Bonjour"]]])"}}, {}, true, "1500");
  open_target("Hola", false);
  own_clipboard("earlier text ✓");

  const auto pressed = std::chrono::steady_clock::now();
  press("ctrl+alt+t");
  ASSERT_TRUE(wait_until([] { return mapped_window(kMainTitle).has_value(); }, 10s)) << "no error within 10 s";
  EXPECT_GE(std::chrono::steady_clock::now() - pressed, 1500ms);
  EXPECT_EQ(field_text(), "Hola");
  EXPECT_EQ(clipboard_text(), "earlier text ✓");

  // Back to the target, whose field the capture left selected; the read hotkey now works.
  const std::string target = run(std::string("xdotool search --name '^") + kTargetTitle + "$'");
  std::istringstream ids(target);
  for (std::string id; ids >> id;) run("xdotool windowfocus " + id);
  ASSERT_TRUE(wait_until([] { return !mapped_window(kMainTitle); }, 5s)) << "settings window kept the focus";
  move_pointer(100, 100);
  press("ctrl+alt+s");
  ASSERT_TRUE(google_->wait_request(0, 5s)) << "the press after the time-out was dropped";
  EXPECT_NE(request_line(*google_->request(0)).find("&q=Hola "), std::string::npos);
  std::optional<XWindowInfo> tooltip;
  ASSERT_TRUE(wait_until([&] { return (tooltip = mapped_window(kTooltipTitle)).has_value(); }, 5s));
  EXPECT_EQ(tooltip->x, 114);
  EXPECT_EQ(tooltip->y, 118);
}

// ---- programs whose Ctrl+C, Ctrl+A and Ctrl+V are not copy, select-all and paste -------

std::vector<std::string> viewable_windows(const std::string& title);

// The window of a program of the test's own choosing, once it is mapped, given the input focus.
std::optional<std::string> focus_window_named(const std::string& title) {
  std::vector<std::string> ids;
  if (!wait_until([&] { return !(ids = viewable_windows(title)).empty(); }, 20s)) return std::nullopt;
  run("xdotool windowfocus --sync " + ids.front());
  return ids.front();
}

// A job in xterm that counts the SIGINTs it gets, with a line of its output selected (as a
// triple click selects it): neither hotkey may interrupt it; the read hotkey translates the
// selection, which xterm holds as PRIMARY only, and the write hotkey refuses.
TEST_F(EndToEnd, InXtermNeitherHotkeyInterruptsTheJobAndTheSelectionIsTranslatedFromPrimary) {
  start({{200, R"([[["hola desde el trabajo"]]])"}}, {{200, gemini_text("no")}});
  own_clipboard("earlier text ✓");
  const fs::path count = dir() / "sigints.txt";
  const std::string job =
      "import signal, sys, time\n"
      "n = 0\n"
      "def got(*_):\n"
      "    global n\n"
      "    n += 1\n"
      "    open(sys.argv[1], 'w').write(str(n))\n"
      "signal.signal(signal.SIGINT, got)\n"
      "open(sys.argv[1], 'w').write('0')\n"
      "print('hello from the job', flush=True)\n"
      "while True: time.sleep(1)\n";
  Process xterm({"xterm", "-title", "nim-e2e-xterm", "-geometry", "60x8+0+0", "-e", "python3", "-c", job,
                 count.string()},
                {{"NO_AT_BRIDGE", "1"}});
  ASSERT_TRUE(wait_until([&] { return file_text(count) == "0"; }, 20s)) << "the job did not start";
  const std::optional<std::string> window = focus_window_named("nim-e2e-xterm");
  ASSERT_TRUE(window);
  run("xdotool mousemove --window " + *window + " 30 6 click --repeat 3 --delay 60 1");
  ASSERT_TRUE(wait_until([] { return run("xclip -o -selection primary").starts_with("hello from the job"); }, 5s))
      << "no selection: " << run("xclip -o -selection primary");
  run("xdotool windowfocus --sync " + *window);
  move_pointer(400, 300);

  press("ctrl+alt+s");
  EXPECT_TRUE(wait_until([&] { return mapped_window(kTooltipTitle).has_value(); }, 10s)) << "no tooltip";
  EXPECT_TRUE(google_->wait_request(0, 5s)) << "nothing translated";
  if (google_->request(0)) {
    EXPECT_NE(request_line(*google_->request(0)).find("&q=hello+from+the+job"), std::string::npos)
        << request_line(*google_->request(0));
  }
  std::this_thread::sleep_for(300ms);  // room for a late key to arrive
  EXPECT_EQ(file_text(count), "0") << "the read hotkey interrupted the job";

  press("ctrl+alt+t");
  EXPECT_TRUE(wait_until([] { return mapped_window(kMainTitle).has_value(); }, 10s)) << "the refusal was not shown";
  EXPECT_TRUE(wait_until(
      [&] {
        return file_text(program_log()).value_or("").find(
                   "Este programa no tiene un campo de texto que se pueda reescribir") != std::string::npos;
      },
      5s))
      << file_text(program_log()).value_or("");
  std::this_thread::sleep_for(500ms);  // room for a late key to arrive
  EXPECT_EQ(file_text(count), "0") << "the write hotkey interrupted the job";
  EXPECT_FALSE(gemini_->request(0).has_value()) << "the terminal's text was sent for rewriting";
  EXPECT_EQ(clipboard_text(), "earlier text ✓");
}

// In Emacs, Ctrl+C is a prefix key: a Ctrl+C of ours would make it take the user's next key
// as the rest of a command. After either press, what the user types arrives whole.
TEST_F(EndToEnd, InEmacsTheKeysTypedAfterAPressArriveWhole) {
  start({{200, R"([[["no"]]])"}}, {{200, gemini_text("no")}});
  own_clipboard("earlier text ✓");
  const fs::path buffer = dir() / "buffer.txt";
  const std::string setup = "(progn (switch-to-buffer \"nim\") (write-region \"\" nil \"" + buffer.string() +
                            "\") (add-hook 'after-change-functions (lambda (&rest _) (write-region nil nil \"" +
                            buffer.string() + "\" nil 'silent)) nil t))";
  Process emacs({"emacs", "-Q", "--title", "nim-e2e-emacs", "--eval", setup}, {{"NO_AT_BRIDGE", "1"}});
  ASSERT_TRUE(wait_until([&] { return file_text(buffer).has_value(); }, 30s)) << "emacs did not start";
  ASSERT_TRUE(focus_window_named("nim-e2e-emacs"));
  move_pointer(400, 300);

  press("ctrl+alt+s");  // nothing selected: an error tooltip
  EXPECT_TRUE(wait_until([&] { return mapped_window(kTooltipTitle).has_value(); }, 10s)) << "no tooltip";
  std::this_thread::sleep_for(300ms);
  run("xdotool type --delay 50 xy");
  EXPECT_TRUE(wait_until([&] { return file_text(buffer) == "xy"; }, 5s)) << "typed xy, Emacs has " << *file_text(buffer);

  press("ctrl+alt+t");
  EXPECT_TRUE(wait_until([] { return mapped_window(kMainTitle).has_value(); }, 10s)) << "the refusal was not shown";
  ASSERT_TRUE(focus_window_named("nim-e2e-emacs"));
  run("xdotool type --delay 50 z");
  EXPECT_TRUE(wait_until([&] { return file_text(buffer) == "xyz"; }, 5s)) << "typed z, Emacs has " << *file_text(buffer);
  EXPECT_FALSE(gemini_->request(0).has_value());
  EXPECT_EQ(clipboard_text(), "earlier text ✓");
}

// The accessibility bus's address, from the session bus (which starts the bus if needed).
std::string a11y_bus_address() {
  const std::string reply = run("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus "
                                "--method org.a11y.Bus.GetAddress");
  const auto open = reply.find('\''), close = reply.rfind('\'');
  return open == std::string::npos || close <= open ? "" : reply.substr(open + 1, close - open - 1);
}

// A listener of the test's own for the focus events on the accessibility bus.
class FocusEvents {
 public:
  explicit FocusEvents(const std::string& address) : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_)
      g_dbus_connection_signal_subscribe(
          bus_, nullptr, "org.a11y.atspi.Event.Object", "StateChanged", nullptr, "focused", G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p, gpointer self) {
            gint32 gained = 0;
            g_variant_get_child(p, 1, "i", &gained);
            if (gained) ++static_cast<FocusEvents*>(self)->gained_;
          },
          this, nullptr);
    g_main_context_pop_thread_default(context_);
  }
  ~FocusEvents() {
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  bool ok() const { return bus_ != nullptr; }
  // Whether an object took the focus within `limit`, counting from the last call.
  bool wait_gained(std::chrono::milliseconds limit) {
    const int before = gained_;
    return wait_until(
        [&] {
          while (g_main_context_iteration(context_, FALSE)) {
          }
          return gained_ > before;
        },
        limit);
  }

 private:
  GMainContext* context_;
  GDBusConnection* bus_ = nullptr;
  int gained_ = 0;
};

// Where the focused program answers on the accessibility bus, the write hotkey sends its keys
// only into an editable text: with a button focused nothing is sent and the refusal is shown;
// with the field focused the rewrite goes on as always.
TEST_F(EndToEnd, TheWriteHotkeySendsNothingWhereTheAccessibilityBusSaysNoTextHasTheFocus) {
  start({}, {{200, gemini_text("Rewritten")}});
  own_clipboard("earlier text ✓");
  const std::string bus = a11y_bus_address();
  ASSERT_FALSE(bus.empty()) << "no accessibility bus";
  // The program has asked for focus events; programs started from now on send them.
  ASSERT_TRUE(wait_until(
      [&] {
        return run("gdbus call --address " + quoted(bus) + " --dest org.a11y.atspi.Registry --object-path "
                   "/org/a11y/atspi/registry --method org.a11y.atspi.Registry.GetRegisteredEvents")
                   .find("Object:StateChanged:Focused") != std::string::npos;
      },
      20s))
      << "the program did not ask for focus events: "
      << run("gdbus call --address " + quoted(bus) + " --dest org.a11y.atspi.Registry --object-path "
             "/org/a11y/atspi/registry --method org.a11y.atspi.Registry.GetRegisteredEvents");

  FocusEvents events(bus);
  ASSERT_TRUE(events.ok());
  struct Case {
    const char* title;
    bool button_focused;
  };
  int requests = 0;
  for (const Case& c : {Case{"nim-e2e-button", true}, Case{"nim-e2e-field", false}}) {
    SCOPED_TRACE(c.title);
    const fs::path out = dir() / (std::string(c.title) + ".txt");
    std::vector<std::string> argv = {(build_tests_dir() / "nim_target_app").string(), "--out", out.string(),
                                     "--entry", "--title", c.title, "--text", "saldo 1.234 €"};
    if (c.button_focused) argv.push_back("--focus-button");
    Process target(argv);  // with its accessibility bridge
    ASSERT_TRUE(wait_until([&] { return file_text(out).has_value(); }, 10s)) << "target not ready";
    // A program tells the bus of its focus once its bridge knows who listens: the focus goes
    // away and back until it has told (the program under test hears the same events).
    bool told = false;
    for (int round = 0; round < 10 && !told; ++round) {
      testing_support::ProbeDisplay probe = testing_support::open_probe_display();
      XSetInputFocus(probe.get(), PointerRoot, RevertToPointerRoot, CurrentTime);
      XSync(probe.get(), False);
      ASSERT_TRUE(focus_window_named(c.title));
      told = events.wait_gained(1s);
    }
    ASSERT_TRUE(told) << "the target never told the bus of its focus";

    press("ctrl+alt+t");
    if (c.button_focused) {
      EXPECT_TRUE(wait_until(
          [&] {
            return file_text(program_log()).value_or("").find("No hay un campo de texto con el foco") !=
                   std::string::npos;
          },
          10s))
          << file_text(program_log()).value_or("");
      EXPECT_TRUE(wait_until([] { return mapped_window(kMainTitle).has_value(); }, 10s)) << "the refusal was not shown";
      EXPECT_FALSE(gemini_->wait_request(requests, 1s)) << "the page's text was sent";
      EXPECT_EQ(file_text(out), "saldo 1.234 €");
      run("xdotool windowunmap --sync $(xdotool search --name '^" + std::string(kMainTitle) + "$' | head -1)");
    } else {
      EXPECT_TRUE(gemini_->wait_request(requests++, 10s)) << "the field was not rewritten";
      EXPECT_TRUE(wait_until([&] { return file_text(out) == "Rewritten"; }, 10s)) << *file_text(out);
    }
    EXPECT_TRUE(wait_until([] { return clipboard_text() == "earlier text ✓"; }, 5s)) << clipboard_text();
  }
}

// ---- chords held as people hold them, and hotkeys pressed over the settings window ----

// The chord goes down key by key, stays down for `hold` (none: a tap) and comes up again.
void press_for(const std::string& chord, std::chrono::milliseconds hold) {
  if (hold == 0ms) {
    run("xdotool key " + chord);
    return;
  }
  run("xdotool keydown " + chord);
  std::this_thread::sleep_for(hold);  // the hold itself
  run("xdotool keyup " + chord);
}

// Windows titled `title` that are viewable, at any depth (a window manager reparents them).
std::vector<std::string> viewable_windows(const std::string& title) {
  std::istringstream ids(run("xdotool search --onlyvisible --name " + quoted("^" + title + "$")));
  std::vector<std::string> out;
  for (std::string id; ids >> id;) out.push_back(id);
  return out;
}
bool viewable(const std::string& title) { return !viewable_windows(title).empty(); }

bool has_focus(const std::string& title) {
  const std::string focused = std::to_string(std::stoul("0" + run("xdotool getwindowfocus")));
  for (const std::string& id : viewable_windows(title))
    if (id == focused) return true;
  return false;
}

// The user goes on in another window, or closes the first, while the rewrite request runs:
// the rewrite is pasted nowhere, the clipboard holds the user's text again, the status says
// why and the settings window comes up.
struct FocusCase {
  const char* name;
  bool close_first;  // the first window is closed, else the other one is given the focus
  bool window_manager;
};

void PrintTo(const FocusCase& c, std::ostream* os) { *os << c.name; }

class EndToEndFocus : public EndToEnd, public ::testing::WithParamInterface<FocusCase> {};

TEST_P(EndToEndFocus, TheRewriteIsPastedOnlyIntoTheWindowItCameFrom) {
  const FocusCase& c = GetParam();
  std::optional<testing_support::WindowManager> wm;
  if (c.window_manager) {
    ASSERT_TRUE(wm.emplace().ready());
  }
  gemini_gated_ = true;
  start({}, {{200, gemini_text("TEXTO REESCRITO")}});
  const fs::path other_file = dir() / "other-field.txt";
  const std::unique_ptr<Process> other = open_field_window("nim-e2e-other", other_file, "mensaje en B", false);
  ASSERT_TRUE(file_text(other_file).has_value());
  open_target("mensaje importante en A", false);
  own_clipboard("earlier text ✓");
  const std::vector<std::string> first = viewable_windows(kTargetTitle), second = viewable_windows("nim-e2e-other");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(wait_until([] { return has_focus(kTargetTitle); }, 5s)) << "the first window has no focus";

  press("ctrl+alt+t");
  ASSERT_TRUE(gemini_->wait_request(0, 10s)) << "no rewrite request";
  // Keys now go to the other window: it has the focus, or (with no window manager to give
  // it the focus when the first goes) the pointer is over it.
  run("xdotool mousemove --window " + second.front() + " 30 15");
  if (c.close_first) {
    target_.reset();
    ASSERT_TRUE(wait_until([] { return !viewable(kTargetTitle); }, 5s));
  } else {
    run("xdotool windowfocus " + second.front());
    ASSERT_TRUE(wait_until([] { return has_focus("nim-e2e-other"); }, 5s));
  }
  gemini_->open_gate();

  const std::string moved = std::string("nimbrel: ") + "El foco cambió de ventana; no se pegó el texto";
  EXPECT_TRUE(wait_until([&] { return file_text(program_log()).value_or("").find(moved) != std::string::npos; }, 10s))
      << file_text(program_log()).value_or("");
  EXPECT_TRUE(wait_until([] { return viewable(kMainTitle); }, 5s)) << "no settings window";
  // Time for a paste that should not come (the flow waits 80 ms before its Ctrl+V).
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(file_text(other_file).value_or("<gone>"), "mensaje en B");
  if (!c.close_first) {
    EXPECT_EQ(field_text(), "mensaje importante en A");
  }
  EXPECT_TRUE(wait_until([] { return clipboard_text() == "earlier text ✓"; }, 3s)) << clipboard_text();
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEndFocus,
                         ::testing::Values(FocusCase{"FocusMoved", false, false},
                                           FocusCase{"FocusMovedOpenbox", false, true},
                                           FocusCase{"WindowClosed", true, false},
                                           FocusCase{"WindowClosedOpenbox", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

std::string wm_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Openbox" : "NoWindowManager"; }

class EndToEndHeld : public EndToEnd, public ::testing::WithParamInterface<bool> {};

// The server grabs the whole keyboard at the hotkey's press until its key is up; however long
// the chord is held, the copy must reach the field and the flow run as for a tap.
TEST_P(EndToEndHeld, AChordHeldForAnyTimeRunsItsFlowAsATap) {
  std::optional<testing_support::WindowManager> wm;
  if (GetParam()) {
    ASSERT_TRUE(wm.emplace().ready());
  }
  struct HoldCase {
    const char* name;
    bool read;
    std::chrono::milliseconds hold;
  };
  const std::vector<HoldCase> cases = {
      {"read tap", true, 0ms},   {"read held 400 ms", true, 400ms},   {"read held 2 s", true, 2000ms},
      {"write tap", false, 0ms}, {"write held 400 ms", false, 400ms}, {"write held 2 s", false, 2000ms},
  };
  const std::string google_answer = R"([[["Bonjour"]]])";
  start(std::vector<std::pair<int, std::string>>(3, {200, google_answer}),
        std::vector<std::pair<int, std::string>>(3, {200, gemini_text("Rewritten")}));
  int reads = 0, writes = 0;
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string("campo ") + c.name;
    fs::remove(field_file());
    open_target(text, c.read);
    own_clipboard("earlier text ✓");

    press_for(c.read ? "ctrl+alt+s" : "ctrl+alt+t", c.hold);

    if (c.read) {
      ASSERT_TRUE(google_->wait_request(reads, 10s)) << "no translation request";
      std::string query = text;
      for (char& ch : query) ch = ch == ' ' ? '+' : ch;
      EXPECT_NE(request_line(*google_->request(reads++)).find("&q=" + query + " "), std::string::npos);
    } else {
      ASSERT_TRUE(gemini_->wait_request(writes, 10s)) << "no rewrite request";
      const std::string raw = *gemini_->request(writes++);
      const std::string prompt = Json::parse(raw.substr(raw.find("\r\n\r\n") + 4))["contents"][0]["parts"][0]["text"];
      EXPECT_TRUE(prompt.ends_with("Mensaje:\n" + text)) << prompt;
      EXPECT_TRUE(wait_until([&] { return field_text() == "Rewritten"; }, 5s)) << field_text();
    }
    EXPECT_TRUE(wait_until([] { return clipboard_text() == "earlier text ✓"; }, 5s)) << clipboard_text();
    EXPECT_FALSE(viewable(kMainTitle)) << "the flow failed";
    target_.reset();
  }
  EXPECT_FALSE(google_->request(reads).has_value());
  EXPECT_FALSE(gemini_->request(writes).has_value());
}

INSTANTIATE_TEST_SUITE_P(Desktops, EndToEndHeld, ::testing::Values(false, true), wm_name);

class EndToEndInFront : public EndToEnd, public ::testing::WithParamInterface<bool> {};

// Keyboard grabs (a hotkey's press, a window manager's Alt+drag, another program's grab)
// leave the input focus where it is: the settings window stays up. A real focus change hides it.
TEST_P(EndToEndInFront, GrabsLeaveTheSettingsWindowUpAndAFocusChangeHidesIt) {
  const bool with_wm = GetParam();
  std::optional<testing_support::WindowManager> wm;
  if (with_wm) {
    ASSERT_TRUE(wm.emplace().ready());
  }
  start({}, {});
  open_target("Hola", false);
  // A left click on the tray icon.
  run("gdbus call --session --dest org.kde.StatusNotifierItem-" + std::to_string(program_->pid()) +
      "-1 --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.Activate 0 0");
  ASSERT_TRUE(wait_until([] { return has_focus(kMainTitle); }, 10s)) << "the settings window did not take the focus";
  auto stays_up = [] { return !wait_until([] { return !viewable(kMainTitle); }, 2s); };

  for (const auto hold : {0ms, 400ms}) {
    SCOPED_TRACE(::testing::Message() << "read hotkey held " << hold.count() << " ms");
    ASSERT_TRUE(wait_until([] { return !viewable(kTooltipTitle); }, 10s)) << "the last tooltip stays";
    press_for("ctrl+alt+s", hold);  // nothing is selected: the flow ends in an error tooltip
    // The tooltip may come within the 2 s, or on a busy machine after them.
    bool tooltip_seen = false;
    EXPECT_FALSE(wait_until(
        [&] {
          tooltip_seen = tooltip_seen || viewable(kTooltipTitle);
          return !viewable(kMainTitle);
        },
        2s))
        << "the press hid the settings window";
    EXPECT_TRUE(tooltip_seen || wait_until([] { return viewable(kTooltipTitle); }, 10s)) << "the press was not taken";
  }

  {
    SCOPED_TRACE("another program's keyboard grab");
    ASSERT_TRUE(wait_until([] { return !viewable(kTooltipTitle); }, 10s));
    EXPECT_TRUE(has_focus(kMainTitle)) << "the settings window lost the focus when the tooltip went";
    testing_support::ProbeDisplay display = testing_support::open_probe_display();
    Display* dpy = display.get();
    ASSERT_TRUE(dpy);
    ASSERT_EQ(XGrabKeyboard(dpy, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);
    XSync(dpy, False);
    const bool up = stays_up();
    XUngrabKeyboard(dpy, CurrentTime);
    XSync(dpy, False);
    EXPECT_TRUE(up);
    EXPECT_TRUE(stays_up());
  }

  const std::string target = viewable_windows(kTargetTitle).at(0);
  if (with_wm) {
    SCOPED_TRACE("Alt+drag of the settings window");
    const std::string main = viewable_windows(kMainTitle).at(0);
    run("xdotool mousemove --window " + main + " 100 100 keydown alt mousedown 1 mousemove_relative --sync -- -60 -40 "
        "mouseup 1 keyup alt");
    EXPECT_TRUE(stays_up());
    EXPECT_TRUE(has_focus(kMainTitle));
    // A click into the other program gives it the focus.
    run("xdotool mousemove --window " + target + " 20 20 click 1");
  } else {
    // No window manager gives the focus on a click; the other program takes it itself.
    run("xdotool windowfocus " + target);
  }
  EXPECT_TRUE(wait_until([] { return !viewable(kMainTitle); }, 5s)) << "the settings window stayed up";
  EXPECT_TRUE(program_->running());
}

INSTANTIATE_TEST_SUITE_P(Desktops, EndToEndInFront, ::testing::Values(false, true), wm_name);

// "Salir" and "Reiniciar" while a flow is under way: the write flow waiting for a service
// that does not answer, the read flow inside the fixed waits of its capture. The process
// ends with code 0 and no sanitizer report, far sooner than the service's 30 s time-out
// (within 5 s; the ThreadSanitizer build on a busy machine took over 6 s); after
// "Reiniciar" a new process comes up.
struct QuitCase {
  const char* name;
  bool write;      // the write flow (hanging service), else the read flow (capture waits)
  int menu_id;     // 2 "Reiniciar", 3 "Salir"; 0: the signal below
  int signal = 0;  // SIGTERM, SIGINT or SIGHUP, as a session or a terminal sends it
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class EndToEndQuit : public EndToEnd, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(EndToEndQuit, QuittingDuringAFlowEndsCleanlyAtOnce) {
  const QuitCase& c = GetParam();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);  // connected before the press
  ASSERT_NE(bus, nullptr);
  g_object_unref(bus);
  // A clipboard manager runs: what the program holds at its end is handed to it.
  const fs::path kept = dir() / "manager";
  fs::create_directories(kept);
  ClipboardWatch manager(dir(), {"--manager", kept.string()});
  ASSERT_TRUE(manager.ready());
  start({{200, R"([[["Bonjour"]]])"}}, {}, /*gemini_hangs=*/true);
  open_target("Hola", !c.write);
  own_clipboard("earlier text ✓");

  if (c.write) {
    press("ctrl+alt+t");
    ASSERT_TRUE(gemini_->wait_request(0, 10s)) << "the write flow never asked the service";
  } else {
    move_pointer(400, 300);
    // The capture has begun once the program takes the clipboard for its marker text,
    // which it holds for a few hundred milliseconds: the owner is asked back to back.
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    const ::Window earlier = XGetSelectionOwner(dpy, clipboard);
    press("ctrl+alt+s");
    const auto end = std::chrono::steady_clock::now() + 10s;
    bool capturing = false;
    while (!capturing && std::chrono::steady_clock::now() < end) capturing = XGetSelectionOwner(dpy, clipboard) != earlier;
    XCloseDisplay(dpy);
    ASSERT_TRUE(capturing) << "no capture seen";
  }
  const auto asked = std::chrono::steady_clock::now();
  if (c.signal) {
    ::kill(program_->pid(), c.signal);
  } else {
    click_tray(program_->pid(), c.menu_id);
  }
  const std::optional<int> code = program_->wait_exit(5s);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(code, std::optional<int>(0)) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                         << " ms";
  if (c.signal) {
    EXPECT_LT(took, 2s * NIMBREL_TEST_TIME_FACTOR);
  }
  if (!c.write) {
    EXPECT_FALSE(google_->request(0).has_value()) << "the read flow went on to its request";
  }
  // The user's text, put back when the flow was cut short, is what the manager holds.
  EXPECT_TRUE(fs::exists(kept / "saved")) << "nothing was handed to the clipboard manager";
  EXPECT_EQ(file_text(kept / "UTF8_STRING"), std::optional<std::string>("earlier text ✓"));

  if (c.menu_id == 2) {
    std::vector<pid_t> others;
    EXPECT_TRUE(wait_until([&] { return !(others = other_tray_items(program_->pid())).empty(); }, 20s))
        << "no new process came up";
    for (pid_t other : others) {
      click_tray(other, 3);
      if (!wait_until([&] { return !bus_has(tray_item(other)); }, 10s)) {
        ::kill(other, SIGKILL);
        ADD_FAILURE() << "the restarted process did not end on Salir";
      }
    }
  }
  const std::string log = file_text(program_log()).value_or("");
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEndQuit,
                         ::testing::Values(QuitCase{"SalirDuringTheWriteRequest", true, 3},
                                           QuitCase{"SalirDuringTheReadCapture", false, 3},
                                           QuitCase{"ReiniciarDuringTheWriteRequest", true, 2},
                                           QuitCase{"ReiniciarDuringTheReadCapture", false, 2},
                                           QuitCase{"SigtermDuringTheWriteRequest", true, 0, SIGTERM},
                                           QuitCase{"SigtermDuringTheReadCapture", false, 0, SIGTERM},
                                           QuitCase{"SigintDuringTheWriteRequest", true, 0, SIGINT},
                                           QuitCase{"SigintDuringTheReadCapture", false, 0, SIGINT},
                                           QuitCase{"SighupDuringTheWriteRequest", true, 0, SIGHUP},
                                           QuitCase{"SighupDuringTheReadCapture", false, 0, SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the user's clipboard around the flows --------------------------------------------

// A program slow to act on Ctrl+C: the capture waits for its copy (up to 1 s); a copy that
// comes later than that, after the user's clipboard was put back, is undone.
struct LateCopyCase {
  const char* name;
  bool write;
  int delay_ms;
  bool copied;  // within the bound: the flow goes on
};

void PrintTo(const LateCopyCase& c, std::ostream* os) { *os << c.name; }

class EndToEndLateCopy : public EndToEnd, public ::testing::WithParamInterface<LateCopyCase> {};

TEST_P(EndToEndLateCopy, TheUserTextStays) {
  const LateCopyCase& c = GetParam();
  start({{200, R"([[["Bonjour"]]])"}}, {{200, gemini_text("Hello")}});
  open_target("Hola", !c.write, {"--copy-delay", std::to_string(c.delay_ms)});
  own_clipboard("earlier text ✓");
  move_pointer(400, 300);

  press(c.write ? "ctrl+alt+t" : "ctrl+alt+s");

  if (c.copied && c.write) {
    EXPECT_TRUE(wait_until([&] { return field_text() == "Hello"; }, 10s)) << field_text();
  } else if (c.copied) {
    EXPECT_TRUE(google_->wait_request(0, 10s)) << "the copy was not waited for";
  } else {
    EXPECT_TRUE(wait_until([] { return mapped_window(kTooltipTitle).has_value(); }, 10s)) << "no error shown";
    EXPECT_FALSE(google_->request(0).has_value());
  }
  // Past the late copy (and the time the program would take it), the user's text is there.
  std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms) + 500ms);
  EXPECT_TRUE(wait_until([] { return clipboard_text() == "earlier text ✓"; }, 3s)) << clipboard_text();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(clipboard_text(), "earlier text ✓");
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEndLateCopy,
                         ::testing::Values(LateCopyCase{"ReadCopies400msLate", false, 400, true},
                                           LateCopyCase{"WriteCopies400msLate", true, 400, true},
                                           LateCopyCase{"ReadCopies1500msLate", false, 1500, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A program that asks for the pasted text 300 ms after Ctrl+V gets the rewrite, and the
// user's text comes back after it.
TEST_F(EndToEnd, APasteTakenLateGetsTheRewriteAndTheClipboardComesBackAfter) {
  start({}, {{200, gemini_text("Hello")}});
  open_target("Hola", false, {"--paste-delay", "300"});
  own_clipboard("earlier text ✓");

  press("ctrl+alt+t");

  EXPECT_TRUE(wait_until([&] { return field_text() == "Hello"; }, 10s)) << field_text();
  EXPECT_TRUE(wait_until([] { return clipboard_text() == "earlier text ✓"; }, 5s)) << clipboard_text();
  EXPECT_FALSE(mapped_window(kMainTitle).has_value()) << "the flow reported a failure";
}

// A program that copies and takes the paste at once ends each wait as it acts: the capture
// does not run to its 1 s bound after Ctrl+C, nor the paste to its 2 s bound after Ctrl+V.
// The margins past the fixed waits (440 ms before the request, 770 ms before the clipboard
// comes back) leave room for a busy machine and still fall short of either bound. The
// clipboard is not read until the flow has put it back: a request for it would end the
// program's wait too.
class EndToEndPrompt : public EndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(EndToEndPrompt, ACopyAndAPasteEndTheirWaitsAtOnce) {
  using Clock = std::chrono::steady_clock;
  std::optional<testing_support::WindowManager> wm;
  if (GetParam()) {
    ASSERT_TRUE(wm.emplace().ready()) << "openbox did not come up";
  }
  start({}, {{200, gemini_text("Hello")}});
  open_target("Hola", false);
  own_clipboard("earlier text ✓");
  testing_support::ProbeDisplay probe = testing_support::open_probe_display();
  Display* dpy = probe.get();
  ASSERT_NE(dpy, nullptr);
  int fixes_event = 0, fixes_error = 0;
  ASSERT_TRUE(XFixesQueryExtension(dpy, &fixes_event, &fixes_error));
  XFixesSelectSelectionInput(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "CLIPBOARD", False),
                             XFixesSetSelectionOwnerNotifyMask);
  XSync(dpy, False);
  // When each owner change was seen: held empty, the copy, the rewrite, the user's text back.
  std::vector<Clock::duration> changes;
  Clock::time_point pressed;
  const auto seen_changes = [&] {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == fixes_event + XFixesSelectionNotify) changes.push_back(Clock::now() - pressed);
    }
    return changes.size();
  };

  pressed = Clock::now();
  press("ctrl+alt+t");

  ASSERT_TRUE(gemini_->wait_request(0, 5s)) << "no request";
  const auto asked = Clock::now() - pressed;
  ASSERT_TRUE(wait_until([&] { return seen_changes() >= 4 && clipboard_text() == "earlier text ✓"; }, 8s))
      << changes.size() << " owner changes; the clipboard holds " << clipboard_text();
  EXPECT_EQ(field_text(), "Hello");
  EXPECT_LT(asked, 440ms + 600ms) << "the capture waited for a copy that had come";
  EXPECT_LT(changes.back(), 770ms + 1000ms) << "the paste waited for a request that had come";
}

INSTANTIATE_TEST_SUITE_P(Desktops, EndToEndPrompt, ::testing::Values(false, true), wm_name);

// An image and formatted text on the clipboard come back whole after both flows, and a
// clipboard history watching every owner is offered no text of the program's own.
TEST_F(EndToEnd, EveryFormComesBackAfterBothFlowsAndNoMarkerTextIsOffered) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n") + std::string(3, '\0') + "\rIHDR image bytes \xff\xfe";
  const std::string html = "<meta charset='utf-8'><b>texto</b> con <i>formato</i> ✓";
  spit(dir() / "png", png);
  spit(dir() / "html", html);
  spit(dir() / "text", "texto con formato ✓");
  ClipboardWatch history(dir(), {"--record", (dir() / "history.txt").string()});
  ASSERT_TRUE(history.ready());
  start({{200, R"([[["Bonjour"]]])"}}, {{200, gemini_text("Hello")}});
  ClipboardWatch owner(dir(), {"--offer", "image/png=" + (dir() / "png").string(), "--offer",
                               "text/html=" + (dir() / "html").string(), "--offer",
                               "UTF8_STRING=" + (dir() / "text").string()});
  ASSERT_TRUE(owner.ready());
  ASSERT_TRUE(wait_until([] { return clipboard_text() == "texto con formato ✓"; }, 5s));
  auto all_back = [&] {
    return wait_until(
        [&] {
          return run("xclip -o -selection clipboard -t image/png") == png &&
                 run("xclip -o -selection clipboard -t text/html") == html &&
                 clipboard_text() == "texto con formato ✓";
        },
        5s);
  };

  open_target("Hola", true);
  move_pointer(400, 300);
  press("ctrl+alt+s");
  ASSERT_TRUE(google_->wait_request(0, 10s));
  EXPECT_TRUE(all_back()) << "after the read flow: " << run("xclip -o -selection clipboard -t TARGETS");

  target_.reset();
  fs::remove(field_file());
  open_target("Hola", false);
  press("ctrl+alt+t");
  EXPECT_TRUE(wait_until([&] { return field_text() == "Hello"; }, 10s)) << field_text();
  EXPECT_TRUE(all_back()) << "after the write flow: " << run("xclip -o -selection clipboard -t TARGETS");

  const std::string seen = file_text(dir() / "history.txt").value_or("");
  EXPECT_NE(seen.find("Hola"), std::string::npos) << "the history saw nothing: " << seen;
  EXPECT_EQ(seen.find("nim-empty"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\\001"), std::string::npos) << seen;
}

// A read press with nothing on the clipboard leaves nothing there, the selection included.
TEST_F(EndToEnd, AReadWithNothingOnTheClipboardLeavesNothing) {
  start({{200, R"([[["Bonjour"]]])"}}, {});
  open_target("Hola", true);
  ASSERT_FALSE(clipboard_has_owner());
  move_pointer(400, 300);

  press("ctrl+alt+s");

  ASSERT_TRUE(google_->wait_request(0, 10s));
  EXPECT_TRUE(wait_until([] { return mapped_window(kTooltipTitle).has_value(); }, 5s));
  EXPECT_TRUE(wait_until([] { return !clipboard_has_owner(); }, 3s)) << clipboard_text();
}

}  // namespace
}  // namespace nim
