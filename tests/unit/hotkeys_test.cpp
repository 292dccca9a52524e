// Hotkey texts, apply_hotkeys, dispatch of presses and the busy guard, against a
// recording shortcut service and task runner.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hotkeys/hotkey_text.h"
#include "hotkeys/hotkeys.h"
#include "settings/settings.h"
#include "shell/tasks.h"
#include "support/fake_app.h"
#include "support/fake_shortcuts.h"

namespace nim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeApp;
using testing::FakeShortcutService;

// ---- hotkey texts -------------------------------------------------------------------

struct ParseCase {
  const char* text;
  std::uint32_t modifiers;
  const char* code;
  const char* canonical;
};

// gtest calls this overload to label each parameter in test names and failure output, so a case
// shows only its quoted input text, spaces included.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseHotkeyValid : public ::testing::TestWithParam<ParseCase> {};

// Each valid text must parse, give the expected modifier bits and key code, and render back to the
// canonical form, e.g. "alt+ctrl+t" renders as "ctrl+alt+t".
TEST_P(ParseHotkeyValid, GivesModifiersKeyAndCanonicalText) {
  const ParseCase& c = GetParam();
  Result<Shortcut> s = parse_hotkey(c.text);
  // ASSERT rather than EXPECT, so a failed Result is never dereferenced by the checks below.
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->modifiers, c.modifiers);
  EXPECT_EQ(s->code, c.code);
  EXPECT_EQ(render_shortcut(*s), c.canonical);
}

// The cases cover modifier order, letter case, spaces around '+', digits, function keys F1 to F24,
// "space" in any case and a bare key. Together they show the canonical order is ctrl, alt, shift,
// super, followed by the key in lowercase.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseHotkeyValid,
    ::testing::Values(ParseCase{"ctrl+alt+t", kModControl | kModAlt, "KeyT", "ctrl+alt+t"},
                      ParseCase{"alt+ctrl+t", kModControl | kModAlt, "KeyT", "ctrl+alt+t"},
                      ParseCase{"CTRL+Alt+T", kModControl | kModAlt, "KeyT", "ctrl+alt+t"},
                      ParseCase{" ctrl + shift + a ", kModControl | kModShift, "KeyA", "ctrl+shift+a"},
                      ParseCase{"super+shift+alt+ctrl+z", kModControl | kModAlt | kModShift | kModSuper, "KeyZ",
                                "ctrl+alt+shift+super+z"},
                      ParseCase{"ctrl+0", kModControl, "Digit0", "ctrl+0"},
                      ParseCase{"alt+9", kModAlt, "Digit9", "alt+9"},
                      ParseCase{"ctrl+f1", kModControl, "F1", "ctrl+f1"},
                      ParseCase{"shift+F12", kModShift, "F12", "shift+f12"},
                      ParseCase{"ctrl+alt+f24", kModControl | kModAlt, "F24", "ctrl+alt+f24"},
                      ParseCase{"ctrl+space", kModControl, "Space", "ctrl+space"},
                      ParseCase{"ctrl+SPACE", kModControl, "Space", "ctrl+space"},
                      // The service accepts a bare key too; the settings page never sends one.
                      ParseCase{"f5", 0, "F5", "f5"}));

class ParseHotkeyInvalid : public ::testing::TestWithParam<const char*> {};

TEST_P(ParseHotkeyInvalid, Fails) { EXPECT_FALSE(parse_hotkey(GetParam())) << GetParam(); }

// The rejected forms include an empty or blank text, a missing main key, an empty part, a main key
// not last, two main keys and a repeated modifier. They also include f0 and f25 outside 1 to 24, a
// leading zero, keys outside letters, digits, f-keys and space, unknown modifier names, and
// separators other than '+'.
INSTANTIATE_TEST_SUITE_P(Forms, ParseHotkeyInvalid,
                         ::testing::Values("", " ", "+", "ctrl", "ctrl+alt", "ctrl+", "+t", "ctrl++t",
                                           "t+ctrl",       // main key not last
                                           "ctrl+t+y",     // two main keys
                                           "ctrl+ctrl+t",  // modifier twice
                                           "ctrl+f0", "ctrl+f25", "ctrl+f01", "ctrl+f1x",
                                           "ctrl+tt", "ctrl+tab", "ctrl+enter", "ctrl+-", "ctrl+é",
                                           "cmd+t", "control+t", "ctrl-alt-t", "ctrl alt t"));

// Equality is by modifier set and key, not by text: order and letter case don't matter, while a
// different key or modifier set does, and "1" is not "f1".
TEST(ShortcutEquality, SameModifierSetAndKeyAreEqual) {
  struct Pair {
    const char* a;
    const char* b;
    bool equal;
  };
  const Pair pairs[] = {
      {"ctrl+alt+t", "alt+ctrl+t", true},     {"ctrl+alt+t", "Ctrl+Alt+T", true},
      {"ctrl+alt+t", "ctrl+alt+s", false},    {"ctrl+alt+t", "ctrl+shift+t", false},
      {"ctrl+alt+t", "ctrl+alt+shift+t", false}, {"ctrl+1", "ctrl+f1", false},
      {"alt+space", "space+alt", false /* second does not parse */},
  };
  // Only the first text must parse; `b && ...` yields false for a second text that fails, so
  // "space+alt" counts as not equal instead of failing the test.
  for (const Pair& p : pairs) {
    Result<Shortcut> a = parse_hotkey(p.a);
    Result<Shortcut> b = parse_hotkey(p.b);
    ASSERT_TRUE(a) << p.a;
    EXPECT_EQ(b && *a == *b, p.equal) << p.a << " vs " << p.b;
  }
}

// The 61 keys (space, 26 letters, 10 digits, 24 function keys) times the 16 modifier subsets give
// 976 texts, and each must yield its own id.
TEST(ShortcutEquality, IdsDifferForEveryKeyAndModifierSet) {
  std::vector<std::string> keys = {"space"};
  for (char c = 'a'; c <= 'z'; ++c) keys.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) keys.emplace_back(1, c);
  for (int n = 1; n <= 24; ++n) keys.push_back("f" + std::to_string(n));
  const char* mods[] = {"ctrl", "alt", "shift", "super"};
  std::set<std::uint32_t> ids;
  for (const std::string& key : keys) {
    // `set` is a 4-bit mask over mods; e.g. set 5 has bits 0 and 2, giving "ctrl+shift+" before
    // the key, and set 0 gives the bare key.
    for (unsigned set = 0; set < 16; ++set) {
      std::string text;
      for (unsigned m = 0; m < 4; ++m)
        if (set & (1u << m)) text += std::string(mods[m]) + "+";
      Result<Shortcut> s = parse_hotkey(text + key);
      ASSERT_TRUE(s) << text + key;
      ids.insert(s->id);
    }
  }
  EXPECT_EQ(ids.size(), keys.size() * 16);
}

// ---- apply_hotkeys ------------------------------------------------------------------

class ApplyHotkeys : public ::testing::Test {
 protected:
  // Points the app at the recording service, so every parse, register and unregister made by
  // apply_hotkeys lands in service.calls().
  ApplyHotkeys() { app.shortcuts_service = &service; }

  // Writes a settings file through store_settings starting from the defaults, so only the two
  // hotkeys differ from a fresh install.
  void save_pair(const std::string& write, const std::string& read) {
    AppSettings s = default_settings();
    s.hotkey_write = write;
    s.hotkey_read = read;
    ASSERT_TRUE(store_settings(app, s));
  }
  // Registers a pair and forgets the calls it took.
  void start_with(const char* write, const char* read) {
    ASSERT_TRUE(apply_hotkeys(app, write, read));
    service.clear_calls();
  }

  FakeApp app;
  FakeShortcutService service;
};

// Both texts are parsed before anything is unregistered, and write is registered before read, as
// the exact call list pins down.
TEST_F(ApplyHotkeys, RegistersWriteThenReadAfterUnregisteringAll) {
  start_with("ctrl+alt+q", "ctrl+alt+w");
  Status st = apply_hotkeys(app, "ctrl+alt+t", "ctrl+alt+s");
  ASSERT_TRUE(st) << st.error();
  EXPECT_THAT(service.calls(), ElementsAre("parse ctrl+alt+t", "parse ctrl+alt+s", "unregister_all",
                                           "register ctrl+alt+t", "register ctrl+alt+s"));
  EXPECT_THAT(service.registered(), ElementsAre("ctrl+alt+t", "ctrl+alt+s"));
}

// Applying the pair that is already registered succeeds, because everything is unregistered before
// the two registrations.
TEST_F(ApplyHotkeys, ThePairAlreadyRegisteredSucceedsAgain) {
  start_with("ctrl+alt+t", "ctrl+alt+s");
  EXPECT_TRUE(apply_hotkeys(app, "ctrl+alt+t", "ctrl+alt+s"));
  EXPECT_THAT(service.registered(), ElementsAre("ctrl+alt+t", "ctrl+alt+s"));
}

// With unregister_all made to fail, apply_hotkeys still registers both and reports success.
TEST_F(ApplyHotkeys, AFailedUnregisterIsIgnored) {
  service.fail_unregister(true);
  EXPECT_TRUE(apply_hotkeys(app, "ctrl+alt+t", "ctrl+alt+s"));
  EXPECT_THAT(service.registered(), ElementsAre("ctrl+alt+t", "ctrl+alt+s"));
}

// Refused before anything is unregistered: the registrations stay as they were.
TEST_F(ApplyHotkeys, ParseAndEqualityFailuresTouchNoRegistration) {
  // `calls` is the exact call list expected. Parsing stops at the first text that fails, so "nope"
  // yields a single parse, and the message quotes the raw text, leading space included.
  struct Case {
    const char* write;
    const char* read;
    const char* message;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"ctrl+alt+x+y", "ctrl+alt+s", "Atajo inválido: ctrl+alt+x+y", {"parse ctrl+alt+x+y"}},
      {"", "ctrl+alt+s", "Atajo inválido: ", {"parse "}},
      {"nope", "also nope", "Atajo inválido: nope", {"parse nope"}},
      {"ctrl+alt+t", " ctrl+tab", "Atajo inválido:  ctrl+tab", {"parse ctrl+alt+t", "parse  ctrl+tab"}},
      {"ctrl+alt+t", "ctrl+alt+t", "Los dos atajos no pueden ser iguales",
       {"parse ctrl+alt+t", "parse ctrl+alt+t"}},
      {"ctrl+alt+t", "alt+ctrl+t", "Los dos atajos no pueden ser iguales",
       {"parse ctrl+alt+t", "parse alt+ctrl+t"}},
  };
  // The pair registered here must survive every refused case below, since each is rejected before
  // unregister_all.
  start_with("ctrl+alt+q", "ctrl+alt+w");
  for (const Case& c : cases) {
    service.clear_calls();
    Status st = apply_hotkeys(app, c.write, c.read);
    ASSERT_FALSE(st) << c.write << " / " << c.read;
    EXPECT_EQ(st.error(), c.message);
    EXPECT_EQ(service.calls(), c.calls) << c.write << " / " << c.read;
    EXPECT_THAT(service.registered(), ElementsAre("ctrl+alt+q", "ctrl+alt+w"));
  }
}

// One case for a registration refused mid-apply, which makes apply_hotkeys restore the pair held
// in the settings file.
struct RollBackCase {
  // Also used as the generated test name by the lambda at the end of the instantiation.
  const char* name;
  const char* refused;          // the shortcut another program holds
  const char* saved_write;      // nullptr: no settings file
  const char* saved_read;
  std::vector<std::string> calls_after_failure;  // from the failed registration on
  // What stays registered after the restore; it can be fewer than two when a saved text fails to
  // parse or is refused.
  std::vector<std::string> registered;
};

void PrintTo(const RollBackCase& c, std::ostream* os) { *os << c.name; }

// Reuses the ApplyHotkeys fixture (app, service, save_pair) and adds a RollBackCase parameter.
class ApplyHotkeysRollBack : public ApplyHotkeys, public ::testing::WithParamInterface<RollBackCase> {};

TEST_P(ApplyHotkeysRollBack, RegistersTheSavedPairAgainAndFails) {
  const RollBackCase& c = GetParam();
  if (c.saved_write) save_pair(c.saved_write, c.saved_read);
  // The service refuses that one text with this message, and apply_hotkeys must append the message
  // after its own Spanish prefix.
  service.refuse(c.refused, std::string("HotKey already registered: ") + c.refused);

  Status st = apply_hotkeys(app, "ctrl+shift+x", "ctrl+shift+y");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), std::string("No se pudo registrar el atajo (¿lo usa otra app?): HotKey already registered: ") +
                            c.refused);

  // Common prefix of calls: both new texts parsed, all unregistered, then write registered. When
  // read is the refused one, write succeeded first, so one more register call precedes the
  // restore.
  std::vector<std::string> expected = {"parse ctrl+shift+x", "parse ctrl+shift+y", "unregister_all",
                                       "register ctrl+shift+x"};
  if (std::string(c.refused) == "ctrl+shift+y") expected.push_back("register ctrl+shift+y");
  // The restore unregisters all again, then parses and registers each saved text in turn. A saved
  // text that fails to parse is skipped without a register call, and a saved registration that is
  // refused is dropped while the other still goes through.
  expected.insert(expected.end(), c.calls_after_failure.begin(), c.calls_after_failure.end());
  EXPECT_EQ(service.calls(), expected);
  EXPECT_EQ(service.registered(), c.registered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyHotkeysRollBack,
    ::testing::Values(
        RollBackCase{"WriteRefused",
                     "ctrl+shift+x",
                     "ctrl+alt+q",
                     "ctrl+alt+w",
                     {"unregister_all", "parse ctrl+alt+q", "register ctrl+alt+q", "parse ctrl+alt+w",
                      "register ctrl+alt+w"},
                     {"ctrl+alt+q", "ctrl+alt+w"}},
        RollBackCase{"ReadRefused",
                     "ctrl+shift+y",
                     "ctrl+alt+q",
                     "ctrl+alt+w",
                     {"unregister_all", "parse ctrl+alt+q", "register ctrl+alt+q", "parse ctrl+alt+w",
                      "register ctrl+alt+w"},
                     {"ctrl+alt+q", "ctrl+alt+w"}},
        RollBackCase{"NoSettingsFileGivesTheDefaults",
                     "ctrl+shift+x",
                     nullptr,
                     nullptr,
                     {"unregister_all", "parse ctrl+alt+t", "register ctrl+alt+t", "parse ctrl+alt+s",
                      "register ctrl+alt+s"},
                     {"ctrl+alt+t", "ctrl+alt+s"}},
        RollBackCase{"SavedWriteDoesNotParse",
                     "ctrl+shift+x",
                     "ctrl+alt+",
                     "ctrl+alt+w",
                     {"unregister_all", "parse ctrl+alt+", "parse ctrl+alt+w", "register ctrl+alt+w"},
                     {"ctrl+alt+w"}},
        // Start-up with the saved write hotkey held elsewhere: the read one still works.
        RollBackCase{"SavedWriteHeldElsewhere",
                     "ctrl+shift+x",
                     "ctrl+shift+x",
                     "ctrl+alt+w",
                     {"unregister_all", "parse ctrl+shift+x", "register ctrl+shift+x", "parse ctrl+alt+w",
                      "register ctrl+alt+w"},
                     {"ctrl+alt+w"}},
        // No equality test on the saved pair: the second registration fails, ignored.
        RollBackCase{"SavedPairEqual",
                     "ctrl+shift+y",
                     "ctrl+alt+q",
                     "alt+ctrl+q",
                     {"unregister_all", "parse ctrl+alt+q", "register ctrl+alt+q", "parse alt+ctrl+q",
                      "register ctrl+alt+q"},
                     {"ctrl+alt+q"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- dispatch and the busy guard ----------------------------------------------------

// Keeps spawned tasks until the test runs them; spawn can be made to throw.
class RecordingTaskRunner : public TaskRunner {
 public:
  // Guarded by mutex_ because racing presses call spawn from several threads. With fail_spawn set
  // it throws like a failed thread creation and stores nothing.
  void spawn(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (fail_spawn) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    tasks_.push_back(std::move(task));
  }
  // Runs the job inline on the caller's thread and always reports success.
  Status run_blocking(std::function<void()> job) override {
    job();
    return ok();
  }
  std::size_t spawned() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  // Swaps the queue out under the lock and runs the tasks outside it, so a task that spawns again
  // does not deadlock on mutex_. Tasks spawned during the run stay queued for the next call.
  void run_all() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
  }
  // Plain bool, flipped only by the test thread between presses, never while spawn may be running.
  bool fail_spawn = false;

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
};

// Task stand-ins that say which one ran, then end as a real task must: clearing BUSY.
std::mutex g_started_mutex;
// Names of the tasks that ran, in order; guarded by g_started_mutex because tasks run on worker
// threads in the threaded tests.
std::vector<std::string> g_started;
void note(const char* what) {
  std::lock_guard lock(g_started_mutex);
  g_started.emplace_back(what);
}
// Returns a copy, so callers inspect it without holding the lock.
std::vector<std::string> started() {
  std::lock_guard lock(g_started_mutex);
  return g_started;
}
// Clears BUSY itself, as dispatch leaves that to the task when it ends normally.
void fake_read(App&) {
  note("read");
  BUSY.store(false);
}
void fake_write(App&) {
  note("write");
  BUSY.store(false);
}
// Never clears BUSY, so any clearing seen afterwards must come from the wrapper that dispatch puts
// around the task.
void throwing_task(App&) {
  note("throws");
  throw std::runtime_error("boom");
}

class Dispatch : public ::testing::Test {
 protected:
  // BUSY and g_started are process-wide, so they are reset for each test. Judging by which name
  // runs for which hotkey, the pair given to replace_flow_tasks is read then write. The previous
  // pair is kept for the destructor.
  Dispatch() {
    app.shortcuts_service = &service;
    app.task_runner = &runner;
    BUSY.store(false);
    {
      std::lock_guard lock(g_started_mutex);
      g_started.clear();
    }
    saved_tasks_ = replace_flow_tasks({&fake_read, &fake_write});
  }
  // Restores the real tasks and clears BUSY, so a test that stops early does not leave the next
  // one blocked by the guard.
  ~Dispatch() override {
    replace_flow_tasks(saved_tasks_);
    BUSY.store(false);
  }
  void save_read(const std::string& read) {
    AppSettings s = default_settings();
    s.hotkey_read = read;
    ASSERT_TRUE(store_settings(app, s));
  }
  // Hands a parsed shortcut to on_shortcut as the service would on a key event; the state defaults
  // to Pressed.
  void press(const char* text, ShortcutState state = ShortcutState::Pressed) {
    Result<Shortcut> s = parse_hotkey(text);
    ASSERT_TRUE(s) << text;
    on_shortcut(app, *s, state);
  }

  FakeApp app;
  FakeShortcutService service;
  RecordingTaskRunner runner;

 private:
  FlowTasks saved_tasks_;
};

TEST_F(Dispatch, PressStartsTheReadTaskOnlyForTheSavedReadHotkey) {
  struct Case {
    const char* saved_read;  // nullptr: no settings file (defaults: read is ctrl+alt+s)
    const char* pressed;
    const char* task;
  };
  // Cases without a file come first, since a file saved by an earlier case stays for later ones.
  // "alt+ctrl+r" saved matches "ctrl+alt+r" pressed because the comparison is on parsed shortcuts.
  const Case cases[] = {
      {nullptr, "ctrl+alt+s", "read"},
      {nullptr, "ctrl+alt+t", "write"},
      {"ctrl+shift+r", "ctrl+shift+r", "read"},
      {"alt+ctrl+r", "ctrl+alt+r", "read"},
      // The page changed the read hotkey but its save has not reached the file yet.
      {"ctrl+alt+s", "ctrl+alt+r", "write"},
      // A saved read hotkey that does not parse sends every press to the write task.
      {"ctrl+alt+", "ctrl+alt+s", "write"},
  };
  for (const Case& c : cases) {
    if (c.saved_read) save_read(c.saved_read);
    {
      std::lock_guard lock(g_started_mutex);
      g_started.clear();
    }
    press(c.pressed);
    // BUSY is set before the task runs, and exactly one task is queued per accepted press.
    EXPECT_TRUE(BUSY.load()) << c.pressed;
    EXPECT_EQ(runner.spawned(), 1u) << c.pressed;
    runner.run_all();
    EXPECT_THAT(started(), ElementsAre(c.task)) << "saved read " << (c.saved_read ? c.saved_read : "(none)")
                                                 << ", pressed " << c.pressed;
    EXPECT_FALSE(BUSY.load());
  }
}

// A release spawns nothing, leaves BUSY clear, and returns before the settings are read.
TEST_F(Dispatch, ReleasedEventDoesNothing) {
  press("ctrl+alt+s", ShortcutState::Released);
  press("ctrl+alt+t", ShortcutState::Released);
  EXPECT_EQ(runner.spawned(), 0u);
  EXPECT_FALSE(BUSY.load());
  EXPECT_THAT(service.calls(), IsEmpty());  // not even the settings were looked at
}

// While the first task is queued, presses of either hotkey and direct start_*_flow calls return
// without spawning. Once it has run and cleared BUSY, the next press is accepted.
TEST_F(Dispatch, PressWhileATaskRunsIsDroppedUntilItEnds) {
  press("ctrl+alt+t");
  ASSERT_EQ(runner.spawned(), 1u);
  press("ctrl+alt+t");
  press("ctrl+alt+s");
  start_read_flow(app);
  start_write_flow(app);
  EXPECT_EQ(runner.spawned(), 1u);
  EXPECT_TRUE(BUSY.load());

  runner.run_all();
  EXPECT_THAT(started(), ElementsAre("write"));
  EXPECT_FALSE(BUSY.load());

  press("ctrl+alt+s");
  // Still 1 rather than 2, because run_all emptied the queue before this press.
  EXPECT_EQ(runner.spawned(), 1u);
  runner.run_all();
  EXPECT_THAT(started(), ElementsAre("write", "read"));
}

TEST_F(Dispatch, ATaskThatThrowsStillClearsBusy) {
  replace_flow_tasks({&throwing_task, &throwing_task});
  press("ctrl+alt+s");
  runner.run_all();  // the wrapper must not let the exception out
  EXPECT_FALSE(BUSY.load());
  press("ctrl+alt+t");
  // A new spawn here shows the exception left BUSY cleared rather than stuck.
  EXPECT_EQ(runner.spawned(), 1u);
  runner.run_all();
  EXPECT_THAT(started(), ElementsAre("throws", "throws"));
  EXPECT_FALSE(BUSY.load());
}

// The spawn failure must not escape on_shortcut (press does not catch it) and must leave BUSY
// clear, or the retry below would be dropped.
TEST_F(Dispatch, ASpawnThatFailsLeavesBusyClear) {
  runner.fail_spawn = true;
  press("ctrl+alt+t");
  EXPECT_FALSE(BUSY.load());
  runner.fail_spawn = false;
  press("ctrl+alt+t");
  EXPECT_EQ(runner.spawned(), 1u);
}

TEST_F(Dispatch, OfRacingPressesOnlyOneStartsATask) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    // A fresh barrier for kThreads participants each round releases all threads at once, with half
    // starting the read flow and half the write flow.
    std::barrier sync(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        sync.arrive_and_wait();
        if (i % 2) start_read_flow(app); else start_write_flow(app);
      });
    }
    for (auto& t : threads) t.join();
    // Exactly one of the racing starts may win the guard, so 300 rounds must leave exactly 300
    // entries in started().
    ASSERT_EQ(runner.spawned(), 1u) << "round " << round;
    runner.run_all();
    ASSERT_FALSE(BUSY.load());
  }
  EXPECT_EQ(started().size(), static_cast<std::size_t>(kRounds));
}

// With real worker threads: a task that is still running keeps every press out.
std::mutex g_gate_mutex;
// All gate state is read and written under g_gate_mutex.
std::condition_variable g_gate_cv;
bool g_gate_open = false;
bool g_gate_entered = false;
// Signals that it has started, then blocks until the test opens the gate, so BUSY stays set while
// the pressers run.
void gated_task(App&) {
  std::unique_lock lock(g_gate_mutex);
  g_gate_entered = true;
  g_gate_cv.notify_all();
  g_gate_cv.wait(lock, [] { return g_gate_open; });
  note("gated");
  BUSY.store(false);
}

TEST_F(Dispatch, OnThreadsPressesDuringARunningTaskAreDropped) {
  ThreadTaskRunner threads;
  app.task_runner = &threads;
  replace_flow_tasks({&gated_task, &gated_task});
  // Reset here because an earlier run of this test may have left the gate open.
  g_gate_open = false;
  g_gate_entered = false;

  press("ctrl+alt+s");
  {
    std::unique_lock lock(g_gate_mutex);
    // Waits up to five seconds for the task to be running, so the presses below are sure to arrive
    // while it holds BUSY.
    ASSERT_TRUE(g_gate_cv.wait_for(lock, std::chrono::seconds(5), [] { return g_gate_entered; }));
  }
  std::vector<std::thread> pressers;
  // Four presses from their own threads, alternating between the two hotkeys; each must be
  // dropped.
  for (int i = 0; i < 4; ++i) pressers.emplace_back([&, i] { press(i % 2 ? "ctrl+alt+s" : "ctrl+alt+t"); });
  for (auto& t : pressers) t.join();
  {
    std::lock_guard lock(g_gate_mutex);
    // Set under the lock before the notify, so the task's wait predicate cannot miss it.
    g_gate_open = true;
  }
  g_gate_cv.notify_all();

  // The task ends on a worker thread that the test never joins, so BUSY is polled every
  // millisecond for up to five seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (BUSY.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(BUSY.load());
  // Only the first press ran a task; the four during it left no trace.
  EXPECT_THAT(started(), ElementsAre("gated"));
}

}  // namespace
}  // namespace nim
