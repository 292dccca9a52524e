// The X11 clipboard and the XTest keyboard against a real X server, other programs (xclip,
// xdotool) and a real GTK text field (nim_target_app), and the capture and paste routines
// running on them. Run under xvfb-run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "flows/capture.h"
#include "integration/support/child.h"
#include "integration/support/x11_probe.h"
#include "platform/linux/backends.h"
#include "platform/linux/x11.h"
#include "support/files.h"


namespace nim {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- helpers: other programs -----------------------------------------------------------

// A child process, ended with its group and reaped when the object goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::string& stdin_file = "") {
    const int in = open(stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY | O_CLOEXEC);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = testing_support::spawn_child(argv, {}, {.in = in, .out = null, .err = null});
    if (in >= 0) close(in);
    if (null >= 0) close(null);
  }
  ~Child() { testing_support::end_child_group(pid_, 2000); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct Output {
  int status = -1;
  std::string out;
};

// Runs a command to its end (bounded by `timeout`) and gives its exit status and output.
Output run(const std::string& command) {
  Output o;
  FILE* p = popen(("timeout 10 " + command + " 2>/dev/null").c_str(), "r");
  if (!p) return o;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  int st = pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// What another program gets when it asks for the clipboard.
Output other_program_reads(const std::string& target = "UTF8_STRING") {
  return run("xclip -o -selection clipboard -t " + target);
}

using testing_support::wait_until;

using test::file_text;
using test::spit;

fs::path tools_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }


// Another program holding the clipboard with a text, for as long as the object lives.
class OtherOwner {
 public:
  // `text` is given as is, as the only form `target`.
  OtherOwner(const test::TempDir& tmp, const std::string& text, const std::string& target = "UTF8_STRING")
      : file_(write_and_name(tmp / "other-owner.txt", text)),
        xclip_({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"}, file_.string()) {
    ready_ = wait_until([&] { return other_program_reads(target).out == text; }, 10s);
  }
  bool ready() const { return ready_; }

 private:
  static fs::path write_and_name(const fs::path& p, const std::string& text) {
    spit(p, text);
    return p;
  }
  fs::path file_;
  Child xclip_;
  bool ready_ = false;
};

// The GTK program with the focused text field.
class Target {
 public:
  Target(const test::TempDir& tmp, const std::string& text, std::optional<std::pair<int, int>> select = {})
      : out_(tmp / "field.txt") {
    fs::remove(out_);
    spit(tmp / "initial.txt", text);
    std::vector<std::string> argv = {(tools_dir() / "nim_target_app").string(), "--out", out_.string(),
                                     "--text-file", (tmp / "initial.txt").string()};
    if (select) {
      argv.push_back("--select");
      argv.push_back(std::to_string(select->first) + ":" + std::to_string(select->second));
    }
    app_.emplace(argv);
    ready_ = wait_until([&] { return fs::exists(out_); }, 15s);
  }
  bool ready() const { return ready_; }
  std::string text() const { return file_text(out_).value_or("<no field file>"); }
  bool wait_for_text(const std::string& expected, std::chrono::milliseconds limit = 10s) const {
    return wait_until([&] { return text() == expected; }, limit);
  }

 private:
  fs::path out_;
  std::optional<Child> app_;
  bool ready_ = false;
};

std::string large_text() {
  std::string s;
  const std::string line = "línea de prueba con acentos áéíóú, ñ y un emoji 😀, número ";
  for (int i = 0; s.size() < (1u << 20); ++i) s += line + std::to_string(i) + "\n";
  return s;
}

const std::string kUnicode = "Ça va? ñandú «frío» 😀👍🏽\nsegunda línea\tcon tab\n\ntercera ✓";

class X11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    setenv("NO_AT_BRIDGE", "1", 1);  // the target app needs no accessibility bus
    clipboard = linux_backend::make_x11_clipboard(ending.get_token());
    keys = linux_backend::make_xtest_keyboard_factory();
  }
  std::stop_source ending;  // the program's end
  test::TempDir tmp;
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<KeyboardFactory> keys;
  ThreadSleeper sleeper;
};

// ---- the clipboard service -------------------------------------------------------------

TEST_F(X11, ClipboardWriteIsWhatOtherProgramsRead) {
  for (const std::string& text : {std::string("plain"), kUnicode, large_text()}) {
    SCOPED_TRACE(text.size());
    ASSERT_TRUE(clipboard->write_text(text).ok());
    Output got = other_program_reads();
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(got.out == text) << "other program read " << got.out.size() << " bytes of " << text.size();
    Result<std::string> own = clipboard->read_text();
    ASSERT_TRUE(own.ok()) << own.error();
    EXPECT_TRUE(*own == text);
  }
  Output targets = other_program_reads("TARGETS");
  for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "TEXT"}) {
    EXPECT_NE(targets.out.find(t), std::string::npos) << t << " not offered: " << targets.out;
  }
  ASSERT_TRUE(clipboard->write_text("ñ€").ok());
  EXPECT_EQ(other_program_reads("STRING").out, "\xF1?");  // Latin-1, with what it lacks replaced
  // A text on its way into a program asks clipboard histories to skip it.
  EXPECT_EQ(other_program_reads("x-kde-passwordManagerHint").out, "secret");
}

// The test's clipboard manager (tools/nim_clipboard_watch --manager), for as long as it lives.
class Manager {
 public:
  explicit Manager(const test::TempDir& tmp) : dir_(tmp / "manager") {
    fs::create_directories(dir_);
    const fs::path ready = tmp / "manager-ready";
    child_.emplace(std::vector<std::string>{(tools_dir() / "nim_clipboard_watch").string(), "--ready", ready.string(),
                                            "--manager", dir_.string()});
    ready_ = wait_until([&] { return fs::exists(ready); }, 10s);
  }
  bool ready() const { return ready_; }
  // The form it kept for `target`; nothing when it kept none.
  std::optional<std::string> kept(std::string target) const {
    for (char& c : target) c = c == '/' ? '%' : c;
    return file_text(dir_ / target);
  }
  bool saved() const { return fs::exists(dir_ / "saved"); }

 private:
  fs::path dir_;
  std::optional<Child> child_;
  bool ready_ = false;
};

// What another program held comes back in all its forms after the clipboard was held empty,
// and what we hold at our end goes to the clipboard manager.
TEST_F(X11, SavedFormsComeBackAndGoToTheManagerAtTheEnd) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n") + std::string(2, '\0') + "bytes \xff";
  SavedClipboard saved;
  {
    OtherOwner other(tmp, png, "image/png");
    ASSERT_TRUE(other.ready());
    saved = clipboard->save();
    ASSERT_TRUE(clipboard->hold_empty().ok());
  }
  ASSERT_EQ(saved.forms.size(), 1u);
  EXPECT_EQ(saved.forms[0].target, "image/png");
  EXPECT_TRUE(saved.forms[0].data == png);
  EXPECT_NE(other_program_reads("image/png").status, 0) << "held empty, yet something is offered";
  EXPECT_NE(other_program_reads().status, 0);

  ASSERT_TRUE(clipboard->restore(saved, 0ms).ok());
  EXPECT_TRUE(other_program_reads("image/png").out == png);

  Manager manager(tmp);
  ASSERT_TRUE(manager.ready());
  clipboard.reset();
  EXPECT_TRUE(manager.saved());
  EXPECT_EQ(manager.kept("image/png"), std::optional<std::string>(png));

  // With nothing saved the clipboard is left without an owner, whoever held it.
  clipboard = linux_backend::make_x11_clipboard(ending.get_token());
  OtherOwner other(tmp, "theirs");
  ASSERT_TRUE(other.ready());
  ASSERT_TRUE(clipboard->restore(SavedClipboard{}, 0ms).ok());
  EXPECT_NE(other_program_reads().status, 0);
}

TEST_F(X11, ClipboardReadsWhatAnotherProgramHolds) {
  struct Case {
    const char* name;
    std::string held;  // the bytes the other program offers
    std::string target;
    std::optional<std::string> text;  // what we read; nothing: it fails
    std::string_view failure;
  };
  const std::vector<Case> cases = {
      {"unicode", kUnicode, "UTF8_STRING", kUnicode, ""},
      {"a megabyte", large_text(), "UTF8_STRING", large_text(), ""},
      {"only Latin-1 STRING", "\xF1" "and\xFA \xA9", "STRING", "ñandú ©", ""},
      {"broken UTF-8", "ok \xFF\xFE", "UTF8_STRING", std::nullopt, clipboard_failure::kNotConvertible},
      {"an image", "\x89PNG\r\n", "image/png", std::nullopt, clipboard_failure::kNoText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OtherOwner other(tmp, c.held, c.target);
    ASSERT_TRUE(other.ready());
    Result<std::string> got = clipboard->read_text();
    if (c.text) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_TRUE(*got == *c.text) << "read " << got->size() << " bytes of " << c.text->size();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.failure);
    }
  }
}

TEST_F(X11, ClearedOrEmptyClipboardHasNoText) {
  ASSERT_TRUE(clipboard->write_text("ours").ok());
  ASSERT_TRUE(clipboard->clear().ok());
  EXPECT_NE(other_program_reads().status, 0);
  Result<std::string> got = clipboard->read_text();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), clipboard_failure::kNoText);

  // Clearing leaves another program's text alone.
  OtherOwner other(tmp, "theirs");
  ASSERT_TRUE(other.ready());
  ASSERT_TRUE(clipboard->clear().ok());
  EXPECT_EQ(other_program_reads().out, "theirs");
}

TEST_F(X11, OwnerThatNeverAnswersIsAFailureWithinBoundedTime) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  ::Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False), w, CurrentTime);
  XSync(dpy, False);
  auto start = Clock::now();
  Result<std::string> got = clipboard->read_text();
  auto took = Clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), clipboard_failure::kHeld);
  EXPECT_LT(took, 5s);

  // The program ending while the clipboard waits for that owner ends the wait at once,
  // well before the 1.5 s it would give the owner.
  std::jthread end_soon([this] {
    std::this_thread::sleep_for(100ms);
    ending.request_stop();
  });
  start = Clock::now();
  got = clipboard->read_text();
  took = Clock::now() - start;
  EXPECT_FALSE(got.ok());
  EXPECT_LT(took, 1400ms);
  // What we hold is still served after the end was asked for.
  ASSERT_TRUE(clipboard->write_text("kept").ok());
  EXPECT_EQ(other_program_reads().out, "kept");
  XCloseDisplay(dpy);
}

// ---- the keyboard simulator ------------------------------------------------------------

// The server's view of one key, through a connection of the test's own.
class KeyState {
 public:
  KeyState() : dpy_(XOpenDisplay(nullptr)) {}
  ~KeyState() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool down(KeySym sym) {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    return code != 0 && (keys[code / 8] & (1 << (code % 8)));
  }

 private:
  Display* dpy_;
};

TEST_F(X11, DiscardedSimulatorReleasesItsKeys) {
  KeyState state;
  {
    auto sim = keys->create();
    ASSERT_TRUE(sim.ok()) << sim.error();
    ASSERT_TRUE((*sim)->key(Key::control(), KeyDirection::Press).ok());
    ASSERT_TRUE((*sim)->key(Key::shift(), KeyDirection::Press).ok());
    EXPECT_TRUE(state.down(XK_Control_L));
    EXPECT_TRUE(state.down(XK_Shift_L));
  }
  EXPECT_FALSE(state.down(XK_Control_L));
  EXPECT_FALSE(state.down(XK_Shift_L));
}

TEST_F(X11, ReleasesModifiersTheUserHolds) {
  KeyState state;
  ASSERT_EQ(run("xdotool keydown Control_R keydown Alt_L keydown Shift_L keydown Super_L").status, 0);
  ASSERT_TRUE(state.down(XK_Control_R));
  auto sim = keys->create();
  ASSERT_TRUE(sim.ok()) << sim.error();
  for (Key k : {Key::alt(), Key::control(), Key::shift(), Key::super()}) {
    EXPECT_TRUE((*sim)->key(k, KeyDirection::Release).ok());
  }
  for (KeySym s : {XK_Control_R, XK_Alt_L, XK_Shift_L, XK_Super_L}) EXPECT_FALSE(state.down(s)) << s;
  // Not held at all: no error.
  EXPECT_TRUE((*sim)->key(Key::alt(), KeyDirection::Release).ok());
}

// While the hotkey's main key is down the X server sends every key to the hotkey's grab: a
// simulator does not type until the user has let go of it.
TEST_F(X11, KeysWaitUntilTheUserLetsGoOfTheHotkey) {
  struct LetGo {  // nothing stays held for the tests after this one
    ~LetGo() { (void)run("xdotool keyup t keyup Alt_L keyup Control_L"); }
  } let_go;
  ASSERT_EQ(run("xdotool keydown Control_L keydown Alt_L keydown t").status, 0);
  auto sim = keys->create();
  ASSERT_TRUE(sim.ok()) << sim.error();
  std::atomic<bool> sent{false};
  std::thread typing([&] {
    (void)(*sim)->key(Key::alt(), KeyDirection::Release);
    sent = true;
  });
  std::this_thread::sleep_for(300ms);  // the user keeps holding the key
  EXPECT_FALSE(sent.load()) << "typed while the key was held";
  ASSERT_EQ(run("xdotool keyup t").status, 0);
  EXPECT_TRUE(wait_until([&] { return sent.load(); }, 2s));
  typing.join();
  KeyState state;
  EXPECT_FALSE(state.down(XK_Alt_L));
}

TEST_F(X11, CharactersTypeInTheFocusedField) {
  Target target(tmp, "");
  ASSERT_TRUE(target.ready());
  const std::u32string typed = U"aZ é€😀\n!";
  {
    auto sim = keys->create();
    ASSERT_TRUE(sim.ok()) << sim.error();
    for (char32_t c : typed) ASSERT_TRUE((*sim)->key(Key::chr(c), KeyDirection::Click).ok());
  }
  EXPECT_TRUE(target.wait_for_text("aZ é€😀\n!")) << target.text();
}

// The chords go out as a person's: Control and the key that types the letter in the active
// group, else the key at the letter's US position (a layout without Latin letters), never a
// key code given the letter for the occasion, which programs do not take for their shortcut.
TEST_F(X11, ChordLettersGoOnTheKeyThatTypesThemElseOnTheirUsKey) {
  struct ChordCase {
    const char* layout;
    const char* variant;
    int group;
    char32_t letter;
    const char* key;
  };
  const ChordCase cases[] = {
      {"us", "dvorak", 0, U'c', "AD08"}, {"us", "dvorak", 0, U'v', "AB09"}, {"ru", "", 0, U'c', "AB03"},
      {"ru", "", 0, U'v', "AB04"},        {"us,ru", "", 1, U'a', "AC01"},    {"us,ru", "", 0, U'c', "AB03"},
  };
  testing_support::ProbeDisplay probe = testing_support::open_probe_display();
  Display* dpy = probe.get();
  ASSERT_TRUE(dpy);
  struct BackToUs {
    Display* dpy;
    ~BackToUs() {
      testing_support::load_keyboard_layout("us");
      testing_support::lock_keyboard_group(dpy, 0);
    }
  } back_to_us{dpy};
  // A window of the test's own with the input focus, which keeps the key presses it gets.
  const ::Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 100, 100, 0, 0, 0);
  XSelectInput(dpy, win, KeyPressMask | StructureNotifyMask);
  XMapWindow(dpy, win);
  XEvent ev;
  XWindowEvent(dpy, win, StructureNotifyMask, &ev);
  for (const ChordCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.layout << " " << c.variant << " group " << c.group << ": ctrl+"
                                      << static_cast<char>(c.letter));
    ASSERT_TRUE(testing_support::load_keyboard_layout(c.layout, c.variant));
    testing_support::lock_keyboard_group(dpy, c.group);
    XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
    XSync(dpy, False);
    while (XCheckTypedWindowEvent(dpy, win, KeyPress, &ev)) {
    }
    {
      auto sim = keys->create();
      ASSERT_TRUE(sim.ok()) << sim.error();
      ASSERT_TRUE(send_ctrl_chord(**sim, c.letter).ok());
    }
    XSync(dpy, False);
    std::vector<std::pair<unsigned, bool>> pressed;  // keycode, with Control
    while (XCheckTypedWindowEvent(dpy, win, KeyPress, &ev))
      pressed.emplace_back(ev.xkey.keycode, (ev.xkey.state & ControlMask) != 0);
    ASSERT_EQ(pressed.size(), 2u) << "Control and the letter";
    EXPECT_EQ(pressed[1].first, testing_support::key_named(dpy, c.key)) << "not the key a person presses";
    EXPECT_TRUE(pressed[1].second) << "Control was not held";
  }
  XDestroyWindow(dpy, win);
}

// ---- capture and paste on the real desktop ---------------------------------------------

TEST_F(X11, CaptureSelectionGivesTheSelectionAndPutsTheClipboardBack) {
  struct Case {
    const char* name;
    std::string field;
    std::optional<std::pair<int, int>> select;
    std::string expected;
    std::string held;  // keys the user still holds from the hotkey
  };
  const std::vector<Case> cases = {
      {"ascii", "hola mundo", std::pair{0, 4}, "hola", ""},
      {"hotkey still held", "hola mundo", std::pair{5, 10}, "mundo", "keydown Control_L keydown Alt_L keydown Shift_L"},
      {"unicode and line breaks", "x" + kUnicode, std::pair{1, -1}, kUnicode, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target target(tmp, c.field, c.select);
    ASSERT_TRUE(target.ready());
    OtherOwner other(tmp, "antes ✓");
    ASSERT_TRUE(other.ready());
    if (!c.held.empty()) {
      ASSERT_EQ(run("xdotool " + c.held).status, 0);
    }
    Result<std::string> got = capture_selection(*keys, *clipboard, sleeper);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(other_program_reads().out, "antes ✓");
    EXPECT_EQ(target.text(), c.field);
  }
}

TEST_F(X11, CaptureSelectionWithNothingSelected) {
  Target target(tmp, "sin selección");
  ASSERT_TRUE(target.ready());
  {
    OtherOwner other(tmp, "antes ✓");
    ASSERT_TRUE(other.ready());
    Result<std::string> got = capture_selection(*keys, *clipboard, sleeper);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), kNoSelectionText);
    EXPECT_EQ(other_program_reads().out, "antes ✓");
  }
  // Nothing on the clipboard before: the sentinel does not stay there.
  ASSERT_TRUE(clipboard->write_text("x").ok());
  ASSERT_TRUE(clipboard->clear().ok());
  Result<std::string> got = capture_selection(*keys, *clipboard, sleeper);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), kNoSelectionText);
  EXPECT_NE(other_program_reads().status, 0);
}

// Stretches every wait: a text view needs far longer than the flows' waits to select and
// copy a megabyte on a busy machine, and this case is about moving the megabyte, not about
// the waits.
class StretchedSleeper final : public Sleeper {
 public:
  explicit StretchedSleeper(unsigned factor) : factor_(factor) {}
  void sleep_ms(unsigned ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms * factor_)); }

 private:
  unsigned factor_;
};

TEST_F(X11, FieldCaptureAndPasteBothWays) {
  struct Case {
    const char* name;
    std::string field;
    std::string translation;
    unsigned wait_factor;
  };
  const std::vector<Case> cases = {
      {"unicode and line breaks", kUnicode, "traducción «lista» 😀\nlínea dos\n", 1},
      {"a megabyte", large_text(), "otra " + large_text(), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StretchedSleeper sleeper(c.wait_factor);
    Target target(tmp, c.field);
    ASSERT_TRUE(target.ready());
    OtherOwner other(tmp, "antes ✓");
    ASSERT_TRUE(other.ready());

    Result<FieldCapture> captured = capture_field(*keys, *clipboard, sleeper);
    ASSERT_TRUE(captured.ok()) << captured.error();
    EXPECT_TRUE(captured->field_text == c.field) << "captured " << captured->field_text.size() << " bytes";
    EXPECT_EQ(captured->previous_clipboard.forms.at(0).data, "antes ✓");

    Status pasted = paste_text(*keys, *clipboard, sleeper, c.translation, captured->previous_clipboard);
    ASSERT_TRUE(pasted.ok()) << pasted.error();
    EXPECT_TRUE(target.wait_for_text(c.translation, 20s)) << "field holds " << target.text().size() << " bytes";
    EXPECT_EQ(other_program_reads().out, "antes ✓");
  }
}

TEST_F(X11, EmptyFieldGivesItsFailureAndTheClipboardBack) {
  Target target(tmp, "");
  ASSERT_TRUE(target.ready());
  OtherOwner other(tmp, "antes ✓");
  ASSERT_TRUE(other.ready());
  Result<FieldCapture> captured = capture_field(*keys, *clipboard, sleeper);
  ASSERT_FALSE(captured.ok());
  EXPECT_EQ(captured.error(), kEmptyFieldText);
  EXPECT_EQ(other_program_reads().out, "antes ✓");
}

}  // namespace
}  // namespace nim
