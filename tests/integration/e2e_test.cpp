// The whole program under Xvfb: the real nimbrel binary with its settings in a folder of
// the test's own, stub servers on loopback (tests/tools/http_stub.py) in place of both
// translation services, the test's GTK program (nim_target_app) as the focused
// application, xdotool for the hotkeys and the pointer, xclip for the clipboard. Each test
// checks what a user would see: the field's text, the clipboard, the tooltip window's
// place and visibility, the settings window.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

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
  Stub(const fs::path& dir, const std::vector<std::pair<int, std::string>>& answers, bool hang = false)
      : dir_(dir), process_(args(dir, answers, hang)) {}
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  int port() const { return process_.port(); }
  // The raw request N (request line, headers, body), once it has arrived.
  std::optional<std::string> request(int n) const {
    return read_file(dir_ / ("request-" + std::to_string(n) + ".txt"));
  }
  bool wait_request(int n, std::chrono::milliseconds limit) const {
    return wait_until([&] { return request(n).has_value(); }, limit);
  }

 private:
  static std::vector<std::string> args(const fs::path& dir, const std::vector<std::pair<int, std::string>>& answers,
                                       bool hang) {
    Json list = Json::array();
    for (const auto& [status, body] : answers) list.push_back({{"status", status}, {"body", body}});
    write_file(dir / "answers.json", list.dump());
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
    write_file(file, text);
    xclip_ = std::make_unique<Process>(std::vector<std::string>{
        "/bin/sh", "-c", "exec xclip -quiet -selection clipboard -i " + quoted(file.string()) + " >/dev/null 2>&1"});
    ready_ = wait_until([&] { return clipboard_text() == text; }, 5s);
  }
  bool ready() const { return ready_; }

 private:
  std::unique_ptr<Process> xclip_;
  bool ready_ = false;
};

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
    gemini_ = std::make_unique<Stub>(dir() / "gemini", gemini, gemini_hangs);
    ASSERT_GT(google_->port(), 0);
    ASSERT_GT(gemini_->port(), 0);

    const fs::path config = dir() / "config";
    write_file(config / "app.nimbrel" / "settings.json",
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
    program_ = std::make_unique<Process>(std::vector<std::string>{NIMBREL_BINARY, "--hidden"}, env);
  }

  // The target program with a single-line field holding `text`, all of it selected when
  // `select_all`; waits until it has the focus.
  void open_target(const std::string& text, bool select_all) {
    std::vector<std::string> argv = {(build_tests_dir() / "nim_target_app").string(), "--out", field_file().string(),
                                     "--entry", "--title", kTargetTitle, "--text", text};
    if (select_all) argv.insert(argv.end(), {"--select", "0:-1"});
    target_ = std::make_unique<Process>(argv, std::map<std::string, std::string>{{"NO_AT_BRIDGE", "1"}});
    ASSERT_TRUE(wait_until([&] { return read_file(field_file()).has_value(); }, 10s)) << "target not ready";
  }
  fs::path field_file() const { return dir() / "field.txt"; }
  std::string field_text() const { return read_file(field_file()).value_or("<no field>"); }

  void own_clipboard(const std::string& text) {
    clip_owner_ = std::make_unique<ClipboardOwner>(dir() / "earlier.txt", text);
    ASSERT_TRUE(clip_owner_->ready());
  }

  static void press(const std::string& keys) { run("xdotool key " + keys); }
  static void move_pointer(int x, int y) { run("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y)); }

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

}  // namespace
}  // namespace nim
