// Capture and paste routines against the recording fakes: the exact interleaved order of
// clipboard operations, key events and waits, the clipboard afterwards, and the keys left.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "flows/capture.h"
#include "shell/app.h"
#include "shell/tasks.h"
#include "support/event_log.h"
#include "support/fake_clipboard.h"
#include "support/fake_keyboard.h"
#include "support/fake_sleeper.h"

namespace nim {
namespace {

using testing::EventLog;
using testing::FakeClipboard;
using testing::FakeKeyboardFactory;
using testing::FakeSleeper;
using Log = std::vector<std::string>;
using Op = FakeClipboard::Op;

const std::string kSaved = "saved text";
const std::string kKeyFailure = input_failure("refused");
const std::string kHeld(clipboard_failure::kHeld);
const std::string kNoText(clipboard_failure::kNoText);
const std::string kNoSelection(kNoSelectionText);
const std::string kEmptyField(kEmptyFieldText);

Log seq(std::initializer_list<Log> parts) {
  Log out;
  for (const Log& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Log kReleases = {"release Alt", "release Control", "release Shift", "release Super"};
const Log kCtrlA = {"press Control", "click a", "release Control"};
const Log kCtrlC = {"press Control", "click c", "release Control"};
const Log kCtrlV = {"press Control", "click v", "release Control"};
const Log kSelectionStart = seq({{"create", "read", "write <sentinel>", "sleep 120"}, kReleases, {"sleep 40"}});
const Log kSelectionCopy = seq({kSelectionStart, kCtrlC, {"sleep 180", "read"}});
const Log kFieldStart = seq({{"create", "read", "write <sentinel>", "sleep 150"}, kReleases, {"sleep 50"}});
const Log kFieldCopy = seq({kFieldStart, kCtrlA, {"sleep 60"}, kCtrlC, {"sleep 180", "read"}});

// The desktop the routines work on: the user still holds Alt and Control from the hotkey,
// the clipboard holds another program's text.
struct Desk {
  EventLog log;
  FakeClipboard clipboard{&log};
  FakeKeyboardFactory keys{&log, &clipboard};
  FakeSleeper sleeper{&log};
  Desk() {
    keys.down = {Key::Kind::Alt, Key::Kind::Control};
    clipboard.set_by_other(kSaved);
  }
  // Nothing the routine pressed stays down; `held` is what the user still holds.
  void expect_keys_up(const std::set<Key::Kind>& held = {}) const {
    EXPECT_EQ(keys.down, held) << "modifiers down: " << keys.down.size();
    EXPECT_EQ(keys.live_simulators(), 0);
  }
};

using Setup = std::function<void(Desk&)>;

template <typename T>
void expect_failure(const Result<T>& r, const std::string& message) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), message);
}

// ---- capture_selection -----------------------------------------------------------------

struct SelectionCase {
  const char* name;
  Setup setup;
  std::optional<std::string> text;  // the given text; nothing when it fails
  std::string failure;
  Log log;
  std::optional<std::string> clipboard_after;
  std::set<Key::Kind> held_after = {};
};

void run_selection_case(const SelectionCase& c) {
  SCOPED_TRACE(c.name);
  Desk d;
  d.keys.field = {"hola mundo", "hola"};
  c.setup(d);
  Result<std::string> r = capture_selection(d.keys, d.clipboard, d.sleeper);
  if (c.text) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, *c.text);
  } else {
    expect_failure(r, c.failure);
  }
  EXPECT_EQ(d.log.entries(), c.log);
  EXPECT_EQ(d.clipboard.text(), c.clipboard_after);
  d.expect_keys_up(c.held_after);
}

TEST(CaptureSelection, EachStepAndEachInjectedFailure) {
  const Log ok_log = seq({kSelectionCopy, {"write saved text"}});
  const std::vector<SelectionCase> cases = {
      {"success", [](Desk&) {}, "hola", "", ok_log, kSaved},
      {"keyboard cannot be created", [](Desk& d) { d.keys.fail_create(kKeyFailure); }, {}, kKeyFailure,
       {"create"}, kSaved, {Key::Kind::Alt, Key::Kind::Control}},
      // The saved text is lost to the read; nothing of ours is left, the copy stays.
      {"saved text unreadable", [](Desk& d) { d.clipboard.fail(Op::Read, 1, kHeld); }, "hola", "",
       seq({kSelectionCopy, {"clear"}}), "hola"},
      {"sentinel not written", [](Desk& d) { d.clipboard.fail(Op::Write, 1, kHeld); }, "hola", "", ok_log, kSaved},
      // Alt stays down, so the program sees Ctrl+Alt+C and copies nothing.
      {"alt release refused", [](Desk& d) { d.keys.fail_event(Key::alt(), KeyDirection::Release, 1, kKeyFailure); },
       {}, kNoSelection, ok_log, kSaved, {Key::Kind::Alt}},
      {"control press refused",
       [](Desk& d) { d.keys.fail_event(Key::control(), KeyDirection::Press, 1, kKeyFailure); }, {}, kKeyFailure,
       seq({kSelectionStart, {"press Control", "write saved text"}}), kSaved},
      {"c click refused", [](Desk& d) { d.keys.fail_event(Key::chr('c'), KeyDirection::Click, 1, kKeyFailure); }, {},
       kKeyFailure, seq({kSelectionStart, {"press Control", "click c", "release Control", "write saved text"}}),
       kSaved},
      {"control release refused",
       [](Desk& d) { d.keys.fail_event(Key::control(), KeyDirection::Release, 2, kKeyFailure); }, {}, kKeyFailure,
       seq({kSelectionStart, kCtrlC, {"release Control", "write saved text"}}), kSaved},
      {"read after the copy fails", [](Desk& d) { d.clipboard.fail(Op::Read, 2, kHeld); }, {}, kHeld, ok_log,
       kSaved},
      {"write back fails", [](Desk& d) { d.clipboard.fail(Op::Write, 2, kHeld); }, "hola", "", ok_log, "hola"},
  };
  for (const SelectionCase& c : cases) run_selection_case(c);
}

TEST(CaptureSelection, WhatWasSelectedAndWhatTheClipboardHeld) {
  const Log ok_log = seq({kSelectionCopy, {"write saved text"}});
  const Log nothing_saved = seq({kSelectionCopy, {"clear"}});
  auto select = [](std::string s) { return [s](Desk& d) { d.keys.field.selection = s; }; };
  const std::vector<SelectionCase> cases = {
      {"nothing selected", [](Desk& d) { d.keys.field.selection.reset(); }, {}, kNoSelection, ok_log, kSaved},
      // The sentinel does not stay behind: nothing of ours is left.
      {"nothing selected, no text before",
       [](Desk& d) {
         d.keys.field.selection.reset();
         d.clipboard.empty();
       },
       {}, kNoSelection, nothing_saved, std::nullopt},
      {"no text before", [](Desk& d) { d.clipboard.set_non_text_by_other(); }, "hola", "", nothing_saved, "hola"},
      {"selection equals the clipboard text", select(kSaved), kSaved, "", ok_log, kSaved},
      {"surrounding blanks kept", select(" \thola\n "), " \thola\n ", "", ok_log, kSaved},
      {"ascii blanks", select(" \t\r\n"), {}, kNoSelection, ok_log, kSaved},
      {"unicode blanks", select("\u00a0\u2003\u3000\u2028"), {}, kNoSelection, ok_log, kSaved},
      {"zero width space is not white space", select("\u200b"), "\u200b", "", ok_log, kSaved},
      {"unicode text", select("Ça va? ñandú 😀\nzwei"), "Ça va? ñandú 😀\nzwei", "", ok_log, kSaved},
      // The program copied an image: the read fails, the saved text still goes back.
      {"copy is not text", [](Desk& d) { d.keys.field.copies_non_text = true; }, {}, kNoText, ok_log, kSaved},
      // A hotkey with Shift or Super: both released, so the copy is a plain Ctrl+C.
      {"shift and super held",
       [](Desk& d) { d.keys.down = {Key::Kind::Alt, Key::Kind::Control, Key::Kind::Shift, Key::Kind::Super}; },
       "hola", "", ok_log, kSaved},
  };
  for (const SelectionCase& c : cases) run_selection_case(c);
}

// ---- capture_field ---------------------------------------------------------------------

struct FieldCase {
  const char* name;
  Setup setup;
  std::optional<FieldCapture> capture;
  std::string failure;
  Log log;
  std::optional<std::string> clipboard_after;
  std::set<Key::Kind> held_after = {};
};

void run_field_case(const FieldCase& c) {
  SCOPED_TRACE(c.name);
  Desk d;
  d.keys.field = {"campo\ncon dos líneas ✓", std::nullopt};
  c.setup(d);
  Result<FieldCapture> r = capture_field(d.keys, d.clipboard, d.sleeper);
  if (c.capture) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->field_text, c.capture->field_text);
    EXPECT_EQ(r->previous_clipboard, c.capture->previous_clipboard);
  } else {
    expect_failure(r, c.failure);
  }
  EXPECT_EQ(d.log.entries(), c.log);
  EXPECT_EQ(d.clipboard.text(), c.clipboard_after);
  d.expect_keys_up(c.held_after);
}

TEST(CaptureField, EachStepAndEachInjectedFailure) {
  const std::string field = "campo\ncon dos líneas ✓";
  const Log back = {"write saved text"};
  auto key_fails = [](Key k, KeyDirection dir, int nth) {
    return [=](Desk& d) { d.keys.fail_event(k, dir, nth, kKeyFailure); };
  };
  const std::vector<FieldCase> cases = {
      // The field's text stays on the clipboard until the paste.
      {"success", [](Desk&) {}, FieldCapture{field, kSaved}, "", kFieldCopy, field},
      {"keyboard cannot be created", [](Desk& d) { d.keys.fail_create(kKeyFailure); }, {}, kKeyFailure, {"create"},
       kSaved, {Key::Kind::Alt, Key::Kind::Control}},
      {"saved text unreadable", [](Desk& d) { d.clipboard.fail(Op::Read, 1, kHeld); },
       FieldCapture{field, std::nullopt}, "", kFieldCopy, field},
      {"sentinel not written", [](Desk& d) { d.clipboard.fail(Op::Write, 1, kHeld); }, FieldCapture{field, kSaved},
       "", kFieldCopy, field},
      {"releases refused",
       [](Desk& d) {
         for (Key k : {Key::shift(), Key::super()}) d.keys.fail_event(k, KeyDirection::Release, 1, kKeyFailure);
       },
       FieldCapture{field, kSaved}, "", kFieldCopy, field},
      {"control press of ctrl+a refused", key_fails(Key::control(), KeyDirection::Press, 1), {}, kKeyFailure,
       seq({kFieldStart, {"press Control"}, back}), kSaved},
      {"a click refused", key_fails(Key::chr('a'), KeyDirection::Click, 1), {}, kKeyFailure,
       seq({kFieldStart, {"press Control", "click a", "release Control"}, back}), kSaved},
      {"control release of ctrl+a refused", key_fails(Key::control(), KeyDirection::Release, 2), {}, kKeyFailure,
       seq({kFieldStart, kCtrlA, {"release Control"}, back}), kSaved},
      {"control press of ctrl+c refused", key_fails(Key::control(), KeyDirection::Press, 2), {}, kKeyFailure,
       seq({kFieldStart, kCtrlA, {"sleep 60", "press Control"}, back}), kSaved},
      {"c click refused", key_fails(Key::chr('c'), KeyDirection::Click, 1), {}, kKeyFailure,
       seq({kFieldStart, kCtrlA, {"sleep 60", "press Control", "click c", "release Control"}, back}), kSaved},
      {"control release of ctrl+c refused", key_fails(Key::control(), KeyDirection::Release, 3), {}, kKeyFailure,
       seq({kFieldStart, kCtrlA, {"sleep 60"}, kCtrlC, {"release Control"}, back}), kSaved},
      {"read after the copy fails", [](Desk& d) { d.clipboard.fail(Op::Read, 2, kHeld); }, {}, kHeld,
       seq({kFieldCopy, back}), kSaved},
      {"copy is not text", [](Desk& d) { d.keys.field.copies_non_text = true; }, {}, kNoText,
       seq({kFieldCopy, back}), kSaved},
  };
  for (const FieldCase& c : cases) run_field_case(c);
}

TEST(CaptureField, EmptyOrBlankField) {
  const std::vector<FieldCase> cases = {
      {"empty field", [](Desk& d) { d.keys.field.text = ""; }, {}, kEmptyField, seq({kFieldCopy, {"write saved text"}}),
       kSaved},
      {"blank field", [](Desk& d) { d.keys.field.text = "\u00a0 \n\u3000"; }, {}, kEmptyField,
       seq({kFieldCopy, {"write saved text"}}), kSaved},
      {"empty field, no text before",
       [](Desk& d) {
         d.keys.field.text = "";
         d.clipboard.empty();
       },
       {}, kEmptyField, seq({kFieldCopy, {"clear"}}), std::nullopt},
      {"field equals the clipboard text", [](Desk& d) { d.keys.field.text = kSaved; }, FieldCapture{kSaved, kSaved},
       "", kFieldCopy, kSaved},
  };
  for (const FieldCase& c : cases) run_field_case(c);
}

// The write flow's failure between capture and paste puts the saved text back.
TEST(CaptureField, SavedTextGoesBackWhenTheFlowStopsBeforeThePaste) {
  Desk d;
  d.keys.field = {"campo", std::nullopt};
  Result<FieldCapture> r = capture_field(d.keys, d.clipboard, d.sleeper);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(d.clipboard.text(), "campo");
  restore_clipboard(d.clipboard, r->previous_clipboard);
  EXPECT_EQ(d.clipboard.text(), kSaved);
}

// ---- restore_clipboard -----------------------------------------------------------------

TEST(RestoreClipboard, PutsBackTheSavedTextOrTakesOffOurOwn) {
  struct Case {
    const char* name;
    std::optional<std::string> saved;
    bool ours;  // the clipboard holds a text that we placed
    std::optional<std::string> after;
  };
  const std::vector<Case> cases = {
      {"saved, ours", kSaved, true, kSaved},
      {"saved, another program's", kSaved, false, kSaved},
      {"nothing saved, ours", std::nullopt, true, std::nullopt},
      {"nothing saved, another program's", std::nullopt, false, "theirs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClipboard clip;
    if (c.ours) {
      ASSERT_TRUE(clip.write_text(std::string(CLIPBOARD_SENTINEL)).ok());
    } else {
      clip.set_by_other("theirs");
    }
    restore_clipboard(clip, c.saved);
    EXPECT_EQ(clip.text(), c.after);
  }
}

// ---- paste_text ------------------------------------------------------------------------

struct PasteCase {
  const char* name;
  Setup setup;
  std::optional<std::string> previous;
  std::string failure;  // empty: succeeds
  Log log;
  std::string field_after;
  std::optional<std::string> clipboard_after;
};

TEST(PasteText, EachStepAndEachInjectedFailure) {
  const Log start = {"create", "write translated", "sleep 80"};
  const Log ok_log = seq({start, kCtrlV, {"sleep 250", "write saved text"}});
  const Log back = {"write saved text"};
  auto key_fails = [](Key k, KeyDirection dir, int nth) {
    return [=](Desk& d) { d.keys.fail_event(k, dir, nth, kKeyFailure); };
  };
  const std::vector<PasteCase> cases = {
      {"success", [](Desk&) {}, kSaved, "", ok_log, "translated", kSaved},
      {"success, nothing before", [](Desk&) {}, std::nullopt, "", seq({start, kCtrlV, {"sleep 250"}}), "translated",
       "translated"},
      {"keyboard cannot be created", [](Desk& d) { d.keys.fail_create(kKeyFailure); }, kSaved, kKeyFailure,
       seq({{"create"}, back}), "campo", kSaved},
      {"text not placed", [](Desk& d) { d.clipboard.fail(Op::Write, 1, kHeld); }, kSaved, kHeld,
       {"create", "write translated", "write saved text"}, "campo", kSaved},
      {"control press refused", key_fails(Key::control(), KeyDirection::Press, 1), kSaved, kKeyFailure,
       seq({start, {"press Control"}, back}), "campo", kSaved},
      {"v click refused", key_fails(Key::chr('v'), KeyDirection::Click, 1), kSaved, kKeyFailure,
       seq({start, {"press Control", "click v", "release Control"}, back}), "campo", kSaved},
      // The paste went through; only Control's release was refused.
      {"control release refused", key_fails(Key::control(), KeyDirection::Release, 1), kSaved, kKeyFailure,
       seq({start, kCtrlV, {"release Control"}, back}), "translated", kSaved},
      {"write back fails", [](Desk& d) { d.clipboard.fail(Op::Write, 2, kHeld); }, kSaved, "", ok_log,
       "translated", "translated"},
      // Nothing was saved: the translation stays for the user to paste by hand.
      {"v click refused, nothing before", key_fails(Key::chr('v'), KeyDirection::Click, 1), std::nullopt,
       kKeyFailure, seq({start, {"press Control", "click v", "release Control"}}), "campo", "translated"},
  };
  for (const PasteCase& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    d.keys.down.clear();
    d.keys.field = {"campo", "campo"};  // as the field capture left it: all selected
    d.clipboard.set_by_other("campo");
    c.setup(d);
    Status r = paste_text(d.keys, d.clipboard, d.sleeper, "translated", c.previous);
    if (c.failure.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      expect_failure(r, c.failure);
    }
    EXPECT_EQ(d.log.entries(), c.log);
    EXPECT_EQ(d.keys.field.text, c.field_after);
    EXPECT_EQ(d.clipboard.text(), c.clipboard_after);
    d.expect_keys_up();
  }
}

// ---- send_ctrl_chord -------------------------------------------------------------------

TEST(SendCtrlChord, StopsAtTheFirstRefusedStep) {
  struct Case {
    Key key;
    KeyDirection dir;
    Log log;
  };
  const std::vector<Case> cases = {
      {Key::control(), KeyDirection::Press, {"press Control"}},
      {Key::chr('x'), KeyDirection::Click, {"press Control", "click x"}},
      {Key::control(), KeyDirection::Release, {"press Control", "click x", "release Control"}},
  };
  for (const Case& c : cases) {
    EventLog log;
    FakeKeyboardFactory keys(&log);
    keys.fail_event(c.key, c.dir, 1, kKeyFailure);
    auto sim = keys.create();
    ASSERT_TRUE(sim.ok());
    expect_failure(send_ctrl_chord(**sim, U'x'), kKeyFailure);
    EXPECT_EQ(seq({{"create"}, c.log}), log.entries());
    sim->reset();
    EXPECT_FALSE(keys.is_down(Key::Kind::Control));
  }
}

// ---- the blocking jobs -----------------------------------------------------------------

// Runs jobs inline, or refuses them as a runtime whose job failed would.
class RecordingRunner final : public TaskRunner {
 public:
  Status spawn(std::function<void()> task) override {
    task();
    return ok();
  }
  Status run_blocking(std::function<void()> job) override {
    ++jobs;
    if (join_failure) return err(*join_failure);
    job();
    return ok();
  }
  int jobs = 0;
  std::optional<std::string> join_failure;
};

// Only the services the jobs use; everything else is out of reach.
class JobApp final : public App {
 public:
  explicit JobApp(Desk& d) : d_(d) {}
  RecordingRunner runner;

  KeyboardFactory& keyboard() override { return d_.keys; }
  Clipboard& clipboard() override { return d_.clipboard; }
  Sleeper& sleeper() override { return d_.sleeper; }
  TaskRunner& tasks() override { return runner; }

  std::shared_ptr<Window> window(std::string_view) override { std::abort(); }
  Result<Monitor> primary_monitor() override { std::abort(); }
  Result<PointerPosition> cursor_position() override { std::abort(); }
  Status emit_all(std::string_view, const Json&) override { std::abort(); }
  Status emit_to(std::string_view, std::string_view, const Json&) override { std::abort(); }
  const std::vector<std::string>& args() const override { std::abort(); }
  void restart() override { std::abort(); }
  void exit(int) override { std::abort(); }
  Result<std::string> config_dir() override { std::abort(); }
  const AppContext& context() const override { std::abort(); }
  ShortcutService& shortcuts() override { std::abort(); }
  HttpClientFactory& http() override { std::abort(); }
  Autostart& autostart() override { std::abort(); }
  Tray& tray() override { std::abort(); }
  FocusService& focus() override { std::abort(); }

 private:
  Desk& d_;
};

TEST(CaptureJobs, RunTheRoutineOnTheBlockingPool) {
  Desk d;
  d.keys.field = {"campo", "sel"};
  JobApp app(d);

  Result<std::string> sel = capture_selection_task(app);
  ASSERT_TRUE(sel.ok()) << sel.error();
  EXPECT_EQ(*sel, "sel");

  Result<FieldCapture> field = capture_field_task(app);
  ASSERT_TRUE(field.ok()) << field.error();
  EXPECT_EQ(field->field_text, "campo");
  EXPECT_EQ(field->previous_clipboard, kSaved);

  d.log.clear();
  Status pasted = paste_text_task(app, "translated", kSaved);
  ASSERT_TRUE(pasted.ok()) << pasted.error();
  EXPECT_EQ(d.log.entries(), seq({{"create", "write translated", "sleep 80"}, kCtrlV, {"sleep 250", "write saved text"}}));
  EXPECT_EQ(d.keys.field.text, "translated");
  EXPECT_EQ(app.runner.jobs, 3);
}

TEST(CaptureJobs, GiveTheRuntimeFailureOfAJobThatCouldNotDeliver) {
  Desk d;
  JobApp app(d);
  app.runner.join_failure = "task panicked: boom";
  expect_failure(capture_selection_task(app), "task panicked: boom");
  expect_failure(capture_field_task(app), "task panicked: boom");
  expect_failure(paste_text_task(app, "t", std::nullopt), "task panicked: boom");
  EXPECT_TRUE(d.log.entries().empty());
}

TEST(CaptureJobs, RoutineFailurePassesThroughUnchanged) {
  Desk d;
  d.keys.fail_create(kKeyFailure);
  JobApp app(d);
  expect_failure(capture_selection_task(app), kKeyFailure);
  // A real blocking pool: the job runs on another thread and its failure comes back.
  ThreadTaskRunner threads;
  Result<std::string> r = run_blocking_job<std::string>(threads, [&] { return capture_selection(d.keys, d.clipboard, d.sleeper); });
  expect_failure(r, kKeyFailure);
}

}  // namespace
}  // namespace nim
