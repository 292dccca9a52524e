// The X11 shortcut service against a real X server: grabs fired by XTest key events,
// lock-key variants, auto-repeat, a conflict with a second process, and apply_hotkeys
// moving the pair. Run under xvfb-run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hotkeys/hotkey_text.h"
#include "hotkeys/hotkeys.h"
#include "integration/support/x11_probe.h"
#include "platform/linux/backends.h"
#include "settings/settings.h"
#include "shell/tasks.h"
#include "support/fake_app.h"

#include <glib.h>

#include "platform/linux/x11.h"

namespace nim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// ---- key presses from "the user" ----------------------------------------------------

class Keyboard {
 public:
  Keyboard() : dpy_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  void key(const char* keysym, bool down) {
    const KeyCode kc = XKeysymToKeycode(dpy_, XStringToKeysym(keysym));
    ASSERT_NE(kc, 0) << keysym;
    XTestFakeKeyEvent(dpy_, kc, down, CurrentTime);
    XSync(dpy_, False);
  }
  // Ctrl+Alt and the key named `name` ("AB01"), by its keycode, as a physical keyboard sends it.
  void ctrl_alt_at(const char* name) {
    const unsigned kc = testing_support::key_named(dpy_, name);
    ASSERT_NE(kc, 0u) << name;
    key("Control_L", true);
    key("Alt_L", true);
    XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    XSync(dpy_, False);
    key("Alt_L", false);
    key("Control_L", false);
  }
  Display* display() const { return dpy_; }
  // Presses the keys in order and lets them go in reverse order.
  void chord(const std::vector<const char*>& keys, std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
    for (const char* k : keys) key(k, true);
    if (hold.count()) std::this_thread::sleep_for(hold);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) key(*it, false);
  }
  unsigned locked_modifiers() {
    XkbStateRec state{};
    XkbGetState(dpy_, XkbUseCoreKbd, &state);
    return state.locked_mods;
  }

 private:
  Display* dpy_;
};

// One connection for the whole run: Xvfb resets itself when its last client leaves, and a
// connection made during the reset fails.
Keyboard& user_keyboard() {
  static Keyboard* keyboard = new Keyboard;
  return *keyboard;
}

// ---- iterating the main loop --------------------------------------------------------

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

// ---- a second client in its own process ---------------------------------------------

// A forked process with its own shortcut service; it registers what it is told and
// answers "ok" or the failure text, one line each. Its grabs last until it ends.
class OtherProcess {
 public:
  OtherProcess() {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      serve(to_child[0], from_child[1]);
      _exit(0);
    }
    close(to_child[0]);
    close(from_child[1]);
    out_ = fdopen(to_child[1], "w");
    in_ = fdopen(from_child[0], "r");
  }
  ~OtherProcess() {
    if (out_) fclose(out_);  // end of input: the child ends
    if (in_) fclose(in_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  // "register <text>" registers with the service; "apply <write> <read>" runs
  // apply_hotkeys on a handle of the child's own (no settings file: defaults).
  std::string ask(const std::string& request) {
    if (!out_ || !in_) return "no child";
    std::fprintf(out_, "%s\n", request.c_str());
    std::fflush(out_);
    char line[512] = {};
    if (!std::fgets(line, sizeof line, in_)) return "child gone";
    std::string answer(line);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }

 private:
  // Runs in the child: no main loop is iterated here, so the parent's connection that the
  // child inherited is never read.
  static void serve(int in_fd, int out_fd) {
    FILE* in = fdopen(in_fd, "r");
    FILE* out = fdopen(out_fd, "w");
    auto service = linux_backend::make_x11_shortcut_service(nullptr);
    testing::FakeApp app;
    app.shortcuts_service = service.get();
    char line[512];
    while (std::fgets(line, sizeof line, in)) {
      std::string request(line);
      if (!request.empty() && request.back() == '\n') request.pop_back();
      std::string answer;
      if (request.rfind("register ", 0) == 0) {
        Result<Shortcut> s = service->parse(request.substr(9));
        Status st = s ? service->register_shortcut(*s) : Status(err("does not parse"));
        answer = st ? "ok" : st.error();
      } else if (request.rfind("apply ", 0) == 0) {
        const std::string args = request.substr(6);
        const auto blank = args.find(' ');
        Status st = apply_hotkeys(app, args.substr(0, blank), args.substr(blank + 1));
        answer = st ? "ok" : st.error();
      } else {
        answer = "unknown request";
      }
      std::fprintf(out, "%s\n", answer.c_str());
      std::fflush(out);
    }
  }

  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  FILE* in_ = nullptr;
};

// ---- the fixture: the real service wired to on_shortcut -----------------------------

struct Seen {
  std::string shortcut;
  ShortcutState state;
  bool operator==(const Seen&) const = default;
};
void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.shortcut << (s.state == ShortcutState::Pressed ? " pressed" : " released");
}
Seen pressed(const char* s) { return {s, ShortcutState::Pressed}; }
Seen released(const char* s) { return {s, ShortcutState::Released}; }

std::atomic<int> g_read_tasks{0};
std::atomic<int> g_write_tasks{0};
void count_read(App&) {
  ++g_read_tasks;
  BUSY.store(false);
}
void count_write(App&) {
  ++g_write_tasks;
  BUSY.store(false);
}

class X11Hotkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keyboard_.ok()) << "no X display: run under xvfb-run";
    g_read_tasks = 0;
    g_write_tasks = 0;
    BUSY.store(false);
    saved_tasks_ = replace_flow_tasks({&count_read, &count_write});
    service_ = linux_backend::make_x11_shortcut_service([this](const Shortcut& s, ShortcutState state) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({render_shortcut(s), state});
        if (std::this_thread::get_id() != main_thread_) ++off_main_events_;
      }
      on_shortcut(app_, s, state);
    });
    app_.shortcuts_service = service_.get();
    app_.task_runner = &runner_;
  }
  void TearDown() override {
    if (layout_changed_) {
      EXPECT_TRUE(testing_support::load_keyboard_layout("us"));
      testing_support::lock_keyboard_group(keyboard_.display(), 0);
    }
    EXPECT_EQ(off_main_events_, 0) << "events delivered off the main loop's thread";
    service_.reset();
    replace_flow_tasks(saved_tasks_);
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void forget_seen() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  // Presses a chord and waits until its release came back (or a short while passed).
  void press_and_wait(const std::vector<const char*>& keys, std::size_t expect_events) {
    keyboard_.chord(keys);
    pump_until([&] { return seen().size() >= expect_events && !BUSY.load(); });
    pump_for(std::chrono::milliseconds(150));  // room for anything extra to show up
  }
  // Presses a chord that must not fire and gives it time to show up if it did.
  void press_expecting_nothing(const std::vector<const char*>& keys) {
    keyboard_.chord(keys);
    pump_for(std::chrono::milliseconds(300));
  }
  void save_pair(const char* write, const char* read) {
    AppSettings s = default_settings();
    s.hotkey_write = write;
    s.hotkey_read = read;
    ASSERT_TRUE(store_settings(app_, s));
  }

  // The keyboard's layout and active group, as a user's layout switch sets them; the grabs
  // see the change on the main loop.
  void use_layout(const char* layout, const char* variant = "", int group = 0) {
    layout_changed_ = true;
    ASSERT_TRUE(testing_support::load_keyboard_layout(layout, variant)) << layout << " " << variant;
    testing_support::lock_keyboard_group(keyboard_.display(), group);
    pump_for(std::chrono::milliseconds(200));
  }
  void press_at_and_wait(const char* key_name, std::size_t expect_events) {
    keyboard_.ctrl_alt_at(key_name);
    pump_until([&] { return seen().size() >= expect_events && !BUSY.load(); });
    pump_for(std::chrono::milliseconds(150));
  }
  void press_at_expecting_nothing(const char* key_name) {
    keyboard_.ctrl_alt_at(key_name);
    pump_for(std::chrono::milliseconds(300));
  }

  Keyboard& keyboard_ = user_keyboard();
  testing::FakeApp app_;
  ThreadTaskRunner runner_;
  std::unique_ptr<ShortcutService> service_;

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
  const std::thread::id main_thread_ = std::this_thread::get_id();
  int off_main_events_ = 0;
  bool layout_changed_ = false;
  FlowTasks saved_tasks_;
};

TEST_F(X11Hotkeys, APressReachesOnShortcutOnceWithAnyLockState) {
  ASSERT_TRUE(apply_hotkeys(app_, "ctrl+alt+t", "ctrl+alt+s"));  // no settings file: read is ctrl+alt+s
  struct LockCase {
    std::vector<const char*> lock_keys;  // toggled on for the case, off again after
    unsigned mask;
  };
  for (const LockCase& c : {LockCase{{}, 0}, LockCase{{"Num_Lock"}, Mod2Mask}, LockCase{{"Caps_Lock"}, LockMask},
                            LockCase{{"Num_Lock", "Caps_Lock"}, Mod2Mask | LockMask}}) {
    SCOPED_TRACE(::testing::Message() << "locked modifiers " << c.mask);
    for (const char* k : c.lock_keys) keyboard_.chord({k});
    ASSERT_EQ(keyboard_.locked_modifiers() & (Mod2Mask | LockMask), c.mask);
    forget_seen();
    const int reads = g_read_tasks, writes = g_write_tasks;

    press_and_wait({"Control_L", "Alt_L", "s"}, 2);
    EXPECT_THAT(seen(), ElementsAre(pressed("ctrl+alt+s"), released("ctrl+alt+s")));
    EXPECT_EQ(g_read_tasks - reads, 1);

    forget_seen();
    press_and_wait({"Alt_L", "Control_L", "t"}, 2);
    EXPECT_THAT(seen(), ElementsAre(pressed("ctrl+alt+t"), released("ctrl+alt+t")));
    EXPECT_EQ(g_write_tasks - writes, 1);

    for (const char* k : c.lock_keys) keyboard_.chord({k});
    ASSERT_EQ(keyboard_.locked_modifiers() & (Mod2Mask | LockMask), 0u);
  }
}

// A hotkey names a letter: it fires on the key that types that letter in the user's layout,
// not on the key at the letter's US position; only a layout without the letter (ru) has it by
// position. Keys are sent by keycode, as a physical keyboard sends them.
TEST_F(X11Hotkeys, ALetterHotkeyFiresOnTheKeyThatTypesItInTheLayout) {
  struct LayoutCase {
    const char* layout;
    const char* variant;
    int group;             // the active group
    const char* hotkey;
    const char* key;       // the key that types the letter, or its US position
    const char* not_this;  // the letter's US position when the layout moves it
  };
  const LayoutCase cases[] = {
      {"de", "", 0, "ctrl+alt+z", "AD06", "AB01"},  {"fr", "", 0, "ctrl+alt+a", "AD01", "AC01"},
      {"fr", "", 0, "ctrl+alt+m", "AC10", "AB07"},  {"us", "dvorak", 0, "ctrl+alt+s", "AC10", "AC02"},
      {"ru", "", 0, "ctrl+alt+s", "AC02", nullptr}, {"us,ru", "", 1, "ctrl+alt+s", "AC02", nullptr},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.layout << " " << c.variant << " group " << c.group << ": " << c.hotkey);
    ASSERT_NO_FATAL_FAILURE(use_layout(c.layout, c.variant, c.group));
    ASSERT_TRUE(apply_hotkeys(app_, "ctrl+alt+t", c.hotkey));
    forget_seen();
    if (c.not_this) press_at_expecting_nothing(c.not_this);
    EXPECT_THAT(seen(), IsEmpty()) << "fired on the letter's US position";
    press_at_and_wait(c.key, 2);
    EXPECT_THAT(seen(), ElementsAre(pressed(c.hotkey), released(c.hotkey)));
  }
}

// The layout or its active group changes while the program runs: the grabs move with the
// letters, without a new registration.
TEST_F(X11Hotkeys, LetterGrabsFollowALayoutOrGroupChangeWhileRunning) {
  ASSERT_NO_FATAL_FAILURE(use_layout("us"));
  ASSERT_TRUE(apply_hotkeys(app_, "ctrl+alt+t", "ctrl+alt+z"));
  press_at_and_wait("AB01", 2);

  ASSERT_NO_FATAL_FAILURE(use_layout("de"));
  press_at_expecting_nothing("AB01");  // types "y" now
  press_at_and_wait("AD06", 4);

  ASSERT_NO_FATAL_FAILURE(use_layout("us,de", "", 0));
  press_at_expecting_nothing("AD06");
  press_at_and_wait("AB01", 6);
  testing_support::lock_keyboard_group(keyboard_.display(), 1);  // the German group
  pump_for(std::chrono::milliseconds(200));
  press_at_expecting_nothing("AB01");
  press_at_and_wait("AD06", 8);
  EXPECT_THAT(seen(), ElementsAre(pressed("ctrl+alt+z"), released("ctrl+alt+z"), pressed("ctrl+alt+z"),
                                  released("ctrl+alt+z"), pressed("ctrl+alt+z"), released("ctrl+alt+z"),
                                  pressed("ctrl+alt+z"), released("ctrl+alt+z")));
  // With Num Lock and Caps Lock on, too.
  forget_seen();
  keyboard_.chord({"Num_Lock"});
  keyboard_.chord({"Caps_Lock"});
  press_at_and_wait("AD06", 2);
  keyboard_.chord({"Num_Lock"});
  keyboard_.chord({"Caps_Lock"});
  EXPECT_THAT(seen(), ElementsAre(pressed("ctrl+alt+z"), released("ctrl+alt+z")));
}

TEST_F(X11Hotkeys, OtherCombinationsOfTheKeyDoNotFire) {
  ASSERT_TRUE(apply_hotkeys(app_, "ctrl+alt+t", "ctrl+alt+s"));
  press_expecting_nothing({"Control_L", "t"});
  press_expecting_nothing({"Control_L", "Alt_L", "Shift_L", "t"});
  press_expecting_nothing({"Control_L", "Alt_L", "y"});
  EXPECT_THAT(seen(), IsEmpty());
  EXPECT_EQ(g_write_tasks + g_read_tasks, 0);
}

TEST_F(X11Hotkeys, HoldingTheCombinationGivesOnePress) {
  ASSERT_TRUE(apply_hotkeys(app_, "ctrl+alt+t", "ctrl+alt+s"));
  // Longer than the server's auto-repeat delay (660 ms by default), so the key repeats.
  keyboard_.key("Control_L", true);
  keyboard_.key("Alt_L", true);
  keyboard_.key("t", true);
  pump_for(std::chrono::milliseconds(1200));
  // A second press of a key that is already down is what a repeat looks like, too.
  keyboard_.key("t", true);
  pump_for(std::chrono::milliseconds(100));
  keyboard_.key("t", false);
  keyboard_.key("Alt_L", false);
  keyboard_.key("Control_L", false);
  pump_until([&] { return seen().size() >= 2; });
  pump_for(std::chrono::milliseconds(150));
  EXPECT_THAT(seen(), ElementsAre(pressed("ctrl+alt+t"), released("ctrl+alt+t")));
  EXPECT_EQ(g_write_tasks, 1);
}

// A window of the test's own that has the input focus and keeps the keys it is sent.
class FocusedWindow {
 public:
  FocusedWindow() : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(dpy_, win_, KeyPressMask | StructureNotifyMask);
    XMapWindow(dpy_, win_);
    XEvent ev;
    XWindowEvent(dpy_, win_, StructureNotifyMask, &ev);  // mapped: it can take the focus
    XSetInputFocus(dpy_, win_, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
  }
  ~FocusedWindow() {
    if (!dpy_) return;
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  // Whether a press of `keysym` has arrived here.
  bool got(const char* keysym) {
    const KeyCode kc = XKeysymToKeycode(dpy_, XStringToKeysym(keysym));
    XEvent ev;
    while (XCheckTypedWindowEvent(dpy_, win_, KeyPress, &ev))
      if (ev.xkey.keycode == kc) return true;
    return false;
  }

 private:
  Display* dpy_;
  ::Window win_ = 0;
};

// The server gives every key event to the hotkey's grab until the chord's key is up; a chord
// held longer than people hold one gives the keyboard back to the focused window.
TEST_F(X11Hotkeys, AChordHeldPastTheLimitGivesTheKeyboardBack) {
  using namespace std::chrono;
  ASSERT_TRUE(apply_hotkeys(app_, "ctrl+alt+t", "ctrl+alt+s"));
  FocusedWindow window;
  keyboard_.key("Control_L", true);
  keyboard_.key("Alt_L", true);
  keyboard_.key("t", true);
  ASSERT_TRUE(pump_until([&] { return !seen().empty(); }));
  const auto pressed_at = steady_clock::now();
  ASSERT_TRUE(pump_until(
      [&] {
        keyboard_.chord({"x"});
        return window.got("x");
      },
      linux_backend::kHotkeyHoldLimit + seconds(3)))
      << "the keyboard was not given back";
  EXPECT_GE(steady_clock::now() - pressed_at, linux_backend::kHotkeyHoldLimit - milliseconds(100))
      << "given back while the chord may still be let go of";
  EXPECT_THAT(seen(), ElementsAre(pressed("ctrl+alt+t"))) << "released while still held";

  // The release now goes to the focused window, and is seen all the same.
  keyboard_.key("t", false);
  keyboard_.key("Alt_L", false);
  keyboard_.key("Control_L", false);
  EXPECT_TRUE(pump_until([&] { return seen().size() >= 2; }));
  press_and_wait({"Control_L", "Alt_L", "t"}, 4);
  EXPECT_THAT(seen(), ElementsAre(pressed("ctrl+alt+t"), released("ctrl+alt+t"), pressed("ctrl+alt+t"),
                                  released("ctrl+alt+t")));
  EXPECT_EQ(g_write_tasks, 2);
}

TEST_F(X11Hotkeys, ReleasingTheModifiersFirstStillEndsThePress) {
  ASSERT_TRUE(apply_hotkeys(app_, "ctrl+alt+t", "ctrl+alt+s"));
  for (int round = 0; round < 2; ++round) {
    keyboard_.key("Control_L", true);
    keyboard_.key("Alt_L", true);
    keyboard_.key("t", true);
    keyboard_.key("Control_L", false);
    keyboard_.key("Alt_L", false);
    keyboard_.key("t", false);
    pump_until([&] { return seen().size() >= 2u * (round + 1) && !BUSY.load(); });
  }
  pump_for(std::chrono::milliseconds(150));
  EXPECT_THAT(seen(), ElementsAre(pressed("ctrl+alt+t"), released("ctrl+alt+t"), pressed("ctrl+alt+t"),
                                  released("ctrl+alt+t")));
  EXPECT_EQ(g_write_tasks, 2);
}

TEST_F(X11Hotkeys, ASecondProcessCannotTakeARegisteredCombination) {
  ASSERT_TRUE(apply_hotkeys(app_, "ctrl+alt+t", "ctrl+alt+s"));
  OtherProcess other;
  EXPECT_EQ(other.ask("register alt+ctrl+t"), "HotKey already registered: ctrl+alt+t");
  EXPECT_EQ(other.ask("register ctrl+alt+s"), "HotKey already registered: ctrl+alt+s");
  EXPECT_EQ(other.ask("register ctrl+alt+q"), "ok");  // a free combination it can take
  EXPECT_EQ(other.ask("apply ctrl+alt+t ctrl+alt+w"),
            "No se pudo registrar el atajo (¿lo usa otra app?): HotKey already registered: ctrl+alt+t");

  // Ours still fire.
  press_and_wait({"Control_L", "Alt_L", "t"}, 2);
  EXPECT_THAT(seen(), ElementsAre(pressed("ctrl+alt+t"), released("ctrl+alt+t")));
}

TEST_F(X11Hotkeys, ARegistrationHeldElsewhereRollsBackToTheSavedPair) {
  save_pair("ctrl+alt+t", "ctrl+alt+s");
  ASSERT_TRUE(apply_hotkeys(app_, "ctrl+alt+t", "ctrl+alt+s"));
  OtherProcess other;
  ASSERT_EQ(other.ask("register ctrl+alt+w"), "ok");

  Status st = apply_hotkeys(app_, "ctrl+alt+q", "ctrl+alt+w");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "No se pudo registrar el atajo (¿lo usa otra app?): HotKey already registered: ctrl+alt+w");

  // The saved pair works again; the asked-for write hotkey was not kept.
  press_expecting_nothing({"Control_L", "Alt_L", "q"});
  press_and_wait({"Control_L", "Alt_L", "s"}, 2);
  press_and_wait({"Control_L", "Alt_L", "t"}, 4);
  EXPECT_THAT(seen(), ElementsAre(pressed("ctrl+alt+s"), released("ctrl+alt+s"), pressed("ctrl+alt+t"),
                                  released("ctrl+alt+t")));
  EXPECT_EQ(other.ask("register ctrl+alt+q"), "ok");
}

TEST_F(X11Hotkeys, ANewPairReplacesTheOldOne) {
  // Forked before any task's thread exists: a child copies the threads' bookkeeping and
  // would end holding a thread it never joined.
  OtherProcess other;
  ASSERT_TRUE(apply_hotkeys(app_, "ctrl+alt+t", "ctrl+alt+s"));
  save_pair("ctrl+shift+1", "super+f5");
  ASSERT_TRUE(apply_hotkeys(app_, "ctrl+shift+1", "super+f5"));

  press_expecting_nothing({"Control_L", "Alt_L", "t"});
  press_expecting_nothing({"Control_L", "Alt_L", "s"});
  EXPECT_THAT(seen(), IsEmpty());

  press_and_wait({"Control_L", "Shift_L", "1"}, 2);
  press_and_wait({"Super_L", "F5"}, 4);
  EXPECT_THAT(seen(), ElementsAre(pressed("ctrl+shift+1"), released("ctrl+shift+1"), pressed("super+f5"),
                                  released("super+f5")));
  EXPECT_EQ(g_write_tasks, 1);
  EXPECT_EQ(g_read_tasks, 1);

  // The old combinations are free on the server, not just ignored by us.
  EXPECT_EQ(other.ask("register ctrl+alt+t"), "ok");
  EXPECT_EQ(other.ask("register ctrl+alt+s"), "ok");
}

TEST_F(X11Hotkeys, RegistrationFromAnotherThreadWaitsForTheMainLoop) {
  // This thread owns the main context, as the program's main loop does.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  std::atomic<bool> finished{false};
  std::string failure;
  std::thread worker([&] {
    Status st = apply_hotkeys(app_, "alt+shift+f12", "ctrl+alt+space");
    if (!st) failure = st.error();
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(finished.load()) << "registered off the main loop";
  ASSERT_TRUE(pump_until([&] { return finished.load(); }));
  worker.join();
  g_main_context_release(nullptr);
  EXPECT_EQ(failure, "");

  press_and_wait({"Control_L", "Alt_L", "space"}, 2);
  press_and_wait({"Alt_L", "Shift_L", "F12"}, 4);
  EXPECT_THAT(seen(), ElementsAre(pressed("ctrl+alt+space"), released("ctrl+alt+space"), pressed("alt+shift+f12"),
                                  released("alt+shift+f12")));
}

}  // namespace
}  // namespace nim
