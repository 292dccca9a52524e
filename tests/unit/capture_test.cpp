// Capture and paste routines against the recording fakes: the exact interleaved order of
// clipboard operations, key events and waits, the clipboard afterwards, and the keys left.
// No text of ours is ever written while a copy is awaited: the clipboard is held empty.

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
using testing::kImageForm;
using testing::saved_text;
using testing::text_form;
using Log = std::vector<std::string>;
using Op = FakeClipboard::Op;

// The other program's text that every Desk starts with; nearly every case expects it back on the
// clipboard afterwards, so a restore that went wrong shows up as a mismatch here.
const std::string kSaved = "saved text";
// The message of a refused key event; the routines must return it exactly as the keyboard fake
// produced it.
const std::string kKeyFailure = input_failure("refused");
// kHeld is also the text injected into clipboard failures, so a case that expects it shows that
// the clipboard's own message passes through unchanged.
const std::string kHeld(clipboard_failure::kHeld);
const std::string kNoText(clipboard_failure::kNoText);
const std::string kNoSelection(kNoSelectionText);
const std::string kEmptyField(kEmptyFieldText);

// Concatenates logs in the given order, so seq({{"a"}, {"b", "c"}}) gives {"a", "b", "c"}; the
// expected logs below are built from these shared fragments.
Log seq(std::initializer_list<Log> parts) {
  Log out;
  for (const Log& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// All four modifiers are released in this fixed order whatever is held, so the success logs are
// the same whether Shift and Super are down or not.
const Log kReleases = {"release Alt", "release Control", "release Shift", "release Super"};
const Log kCtrlA = {"press Control", "click a", "release Control"};
const Log kCtrlC = {"press Control", "click c", "release Control"};
const Log kCtrlV = {"press Control", "click v", "release Control"};
// A selection capture creates the keyboard before it saves the clipboard, then empties the
// clipboard and waits 120 ms before the releases and 40 ms after them.
const Log kSelectionStart = seq({{"create", "save", "hold empty", "sleep 120"}, kReleases, {"sleep 40"}});
// The copy is awaited for the rest of its 1 s bound once the least wait is over.
const Log kSelectionWait = seq({kSelectionStart, kCtrlC, {"sleep 180", "wait copy 820"}});
// Only a copy that came within the bound is read; the failure paths that stop at the wait carry no
// read.
const Log kSelectionCopy = seq({kSelectionWait, {"read"}});
// The field capture opens the same way but waits longer: 150 ms before the releases and 50 ms
// after them.
const Log kFieldStart = seq({{"create", "save", "hold empty", "sleep 150"}, kReleases, {"sleep 50"}});
// Ctrl+A gets 60 ms before Ctrl+C, and the copy then has the same 180 + 820 = 1000 ms bound as in
// the selection capture.
const Log kFieldWait = seq({kFieldStart, kCtrlA, {"sleep 60"}, kCtrlC, {"sleep 180", "wait copy 820"}});
const Log kFieldCopy = seq({kFieldWait, {"read"}});
// No copy came: a late one is undone for 3 s.
const Log kBackUndoing = {"restore saved text undo 3000"};
// A plain restore, used when the copy came in time, so no undo is armed.
const Log kBack = {"restore saved text"};

// The desktop the routines work on: the user still holds Alt and Control from the hotkey,
// the clipboard holds another program's text.
struct Desk {
  // Declared first because the three fakes below take its address in their initializers, and
  // members are built in declaration order.
  EventLog log;
  FakeClipboard clipboard{&log};
  // Given the clipboard so that the fake's Ctrl+C and Ctrl+V act on it, which is why it is
  // declared after the clipboard.
  FakeKeyboardFactory keys{&log, &clipboard};
  // Sleeps and waits go into the same log as the clipboard and key events, so their place between
  // the steps is checked.
  FakeSleeper sleeper{&log};
  Desk() {
    keys.down = {Key::Kind::Alt, Key::Kind::Control};
    clipboard.set_by_other(kSaved);
  }
  // Nothing the routine pressed stays down; `held` is what the user still holds.
  void expect_keys_up(const std::set<Key::Kind>& held = {}) const {
    // The held keys are compared as a set, so the order they went down does not matter; the
    // message adds how many are still down.
    EXPECT_EQ(keys.down, held) << "modifiers down: " << keys.down.size();
    // Every simulator the routine created must be destroyed by the time it returns, whether it
    // succeeded or failed.
    EXPECT_EQ(keys.live_simulators(), 0);
  }
};

using Setup = std::function<void(Desk&)>;

// ASSERT_FALSE returns only from this helper, so the caller still checks the log and the clipboard
// when a failure was expected but the call succeeded.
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
  // The expected failure text, read only when text is nothing.
  std::string failure;
  Log log;
  // Nothing here means the clipboard holds no text at all afterwards, which is not the same as an
  // empty string.
  std::optional<std::string> clipboard_after;
  // Empty by default, because the routine must release what the user held; only failures before
  // the releases leave Alt and Control down.
  std::set<Key::Kind> held_after = {};
};

// Each case gets a fresh Desk, so injected failures and clipboard contents never carry over to the
// next case.
void run_selection_case(const SelectionCase& c) {
  SCOPED_TRACE(c.name);
  Desk d;
  // The field holds "hola mundo" with "hola" selected, so a success returns "hola" unless the
  // setup changes the selection.
  d.keys.field = {"hola mundo", "hola"};
  // Runs after the defaults so that a case can override the field, the held keys or the clipboard.
  c.setup(d);
  Result<std::string> r = capture_selection(d.keys, d.clipboard, d.sleeper);
  if (c.text) {
    // A failing ASSERT here ends only this case's checks; the loop in the test goes on with the
    // next case.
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
  // A copy that came in time is read and then restored without an undo.
  const Log ok_log = seq({kSelectionCopy, kBack});
  // When the keyboard cannot be created nothing else is logged, not even the save, and the
  // hotkey's keys stay down. The nth argument counts matching events, and Control's first release
  // is in the release step, so the chord's release is the second. A refused event still appears in
  // the log. When only the restore fails, the capture succeeds and the selection stays on the
  // clipboard.
  const std::vector<SelectionCase> cases = {
      {"success", [](Desk&) {}, "hola", "", ok_log, kSaved},
      {"keyboard cannot be created", [](Desk& d) { d.keys.fail_create(kKeyFailure); }, {}, kKeyFailure,
       {"create"}, kSaved, {Key::Kind::Alt, Key::Kind::Control}},
      // Without the clipboard held, no copy can be told from what was there.
      {"clipboard not held", [](Desk& d) { d.clipboard.fail(Op::Hold, 1, kHeld); }, {}, kNoSelection,
       seq({kSelectionWait, kBackUndoing}), kSaved},
      // Alt stays down, so the program sees Ctrl+Alt+C and copies nothing.
      {"alt release refused", [](Desk& d) { d.keys.fail_event(Key::alt(), KeyDirection::Release, 1, kKeyFailure); },
       {}, kNoSelection, seq({kSelectionWait, kBackUndoing}), kSaved, {Key::Kind::Alt}},
      {"control press refused",
       [](Desk& d) { d.keys.fail_event(Key::control(), KeyDirection::Press, 1, kKeyFailure); }, {}, kKeyFailure,
       seq({kSelectionStart, {"press Control"}, kBackUndoing}), kSaved},
      {"c click refused", [](Desk& d) { d.keys.fail_event(Key::chr('c'), KeyDirection::Click, 1, kKeyFailure); }, {},
       kKeyFailure, seq({kSelectionStart, {"press Control", "click c", "release Control"}, kBackUndoing}), kSaved},
      {"control release refused",
       [](Desk& d) { d.keys.fail_event(Key::control(), KeyDirection::Release, 2, kKeyFailure); }, {}, kKeyFailure,
       seq({kSelectionStart, kCtrlC, {"release Control"}, kBackUndoing}), kSaved},
      {"read after the copy fails", [](Desk& d) { d.clipboard.fail(Op::Read, 1, kHeld); }, {}, kHeld, ok_log,
       kSaved},
      {"putting back fails", [](Desk& d) { d.clipboard.fail(Op::Restore, 1, kHeld); }, "hola", "", ok_log, "hola"},
  };
  for (const SelectionCase& c : cases) run_selection_case(c);
}

TEST(CaptureSelection, WhatWasSelectedAndWhatTheClipboardHeld) {
  const Log ok_log = seq({kSelectionCopy, kBack});
  const Log no_copy = seq({kSelectionWait, kBackUndoing});
  // Builds a setup that selects s; s is captured by value, so each setup keeps its own text after
  // this lambda returns.
  auto select = [](std::string s) { return [s](Desk& d) { d.keys.field.selection = s; }; };
  // Blank selections fail with kNoSelection even though their copy came and was read, and both
  // ASCII and Unicode white space count as blank, while a zero width space is kept as text. Blanks
  // around a real selection are returned as they are. A clipboard that held nothing is left with
  // nothing, with or without the undo.
  const std::vector<SelectionCase> cases = {
      {"nothing selected", [](Desk& d) { d.keys.field.selection.reset(); }, {}, kNoSelection, no_copy, kSaved},
      // Nothing of ours is left, and no owner at all.
      {"nothing selected, nothing before",
       [](Desk& d) {
         d.keys.field.selection.reset();
         d.clipboard.empty();
       },
       {}, kNoSelection, seq({kSelectionWait, {"restore <nothing> undo 3000"}}), std::nullopt},
      // The selection does not stay on a clipboard that held nothing.
      {"nothing before", [](Desk& d) { d.clipboard.empty(); }, "hola", "", seq({kSelectionCopy, {"restore <nothing>"}}),
       std::nullopt},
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

// A program that copies after the bound: the capture fails, and its copy, when it comes, is
// undone; a copy in time arms no undo, so the user's next copy stays.
TEST(CaptureSelection, ACopyAfterTheBoundIsUndone) {
  // Both branches run in one test, so the in-time branch shows that the undo is tied to a late
  // copy.
  for (bool late : {true, false}) {
    SCOPED_TRACE(late ? "late" : "in time");
    Desk d;
    d.keys.field = {"hola mundo", "hola"};
    // With this set, the fake delivers its copy only when late_copy is called, after the routine
    // has returned.
    d.keys.field.copies_late = late;
    Result<std::string> r = capture_selection(d.keys, d.clipboard, d.sleeper);
    // A late copy fails the capture; a copy in time succeeds.
    EXPECT_EQ(r.ok(), !late);
    // In both branches the clipboard must show the saved text afterwards: the late copy is undone,
    // and the copy in time was already put back by the routine.
    d.keys.late_copy();
    EXPECT_EQ(d.clipboard.text(), kSaved);
    // A later copy by another program must stick in both branches, so the undo reaches no further
    // than the late copy.
    d.clipboard.set_by_other("the user's next copy");
    EXPECT_EQ(d.clipboard.text(), "the user's next copy");
  }
}

// ---- capture_field ---------------------------------------------------------------------

struct FieldCase {
  const char* name;
  Setup setup;
  // Nothing means the case expects a failure, whose text is in failure.
  std::optional<FieldCapture> capture;
  std::string failure;
  Log log;
  std::optional<std::string> clipboard_after;
  std::set<Key::Kind> held_after = {};
};

// The field has two lines and no selection; the routine selects all of it with Ctrl+A, so a
// success returns the whole text.
void run_field_case(const FieldCase& c) {
  SCOPED_TRACE(c.name);
  Desk d;
  d.keys.field = {"campo\ncon dos líneas ✓", std::nullopt};
  c.setup(d);
  Result<FieldCapture> r = capture_field(d.keys, d.clipboard, d.sleeper);
  if (c.capture) {
    ASSERT_TRUE(r.ok()) << r.error();
    // The two members are compared one by one: the copied text, and what the clipboard held
    // before.
    EXPECT_EQ(r->field_text, c.capture->field_text);
    EXPECT_EQ(r->previous_clipboard, c.capture->previous_clipboard);
  } else {
    expect_failure(r, c.failure);
  }
  EXPECT_EQ(d.log.entries(), c.log);
  // After a success the field's text is still on the clipboard; after a failure the saved text is
  // back.
  EXPECT_EQ(d.clipboard.text(), c.clipboard_after);
  d.expect_keys_up(c.held_after);
}

TEST(CaptureField, EachStepAndEachInjectedFailure) {
  const std::string field = "campo\ncon dos líneas ✓";
  // Failures that happen before any copy came arm the undo, so most cases here end this way.
  const Log& back = kBackUndoing;
  // nth counts only events of that key and direction. Control is never pressed in the release
  // step, so press 1 belongs to Ctrl+A and press 2 to Ctrl+C. Control's release 1 is in the
  // release step, so release 2 belongs to Ctrl+A and release 3 to Ctrl+C.
  auto key_fails = [](Key k, KeyDirection dir, int nth) {
    return [=](Desk& d) { d.keys.fail_event(k, dir, nth, kKeyFailure); };
  };
  // On success the clipboard ends with the field's text and no restore is logged. Refused releases
  // of Shift and Super still let the capture succeed, and the log is unchanged. A failure after
  // the read ends with the plain restore.
  const std::vector<FieldCase> cases = {
      // The field's text stays on the clipboard until the paste.
      {"success", [](Desk&) {}, FieldCapture{field, saved_text(kSaved)}, "", kFieldCopy, field},
      {"keyboard cannot be created", [](Desk& d) { d.keys.fail_create(kKeyFailure); }, {}, kKeyFailure, {"create"},
       kSaved, {Key::Kind::Alt, Key::Kind::Control}},
      {"clipboard not held", [](Desk& d) { d.clipboard.fail(Op::Hold, 1, kHeld); }, {}, kEmptyField,
       seq({kFieldWait, back}), kSaved},
      {"releases refused",
       [](Desk& d) {
         // Neither key is held in this Desk.
         for (Key k : {Key::shift(), Key::super()}) d.keys.fail_event(k, KeyDirection::Release, 1, kKeyFailure);
       },
       FieldCapture{field, saved_text(kSaved)}, "", kFieldCopy, field},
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
      {"read after the copy fails", [](Desk& d) { d.clipboard.fail(Op::Read, 1, kHeld); }, {}, kHeld,
       seq({kFieldCopy, kBack}), kSaved},
      {"copy is not text", [](Desk& d) { d.keys.field.copies_non_text = true; }, {}, kNoText,
       seq({kFieldCopy, kBack}), kSaved},
  };
  for (const FieldCase& c : cases) run_field_case(c);
}

TEST(CaptureField, EmptyOrBlankField) {
  // An empty field's copy never comes, so the wait runs out and the undo is armed. A blank field's
  // copy comes and is read, then refused with the plain restore. A field equal to the saved text
  // is still captured, since the clipboard was emptied before the copy.
  const std::vector<FieldCase> cases = {
      // An empty selection copies nothing: no copy comes.
      {"empty field", [](Desk& d) { d.keys.field.text = ""; }, {}, kEmptyField, seq({kFieldWait, kBackUndoing}),
       kSaved},
      {"blank field", [](Desk& d) { d.keys.field.text = "\u00a0 \n\u3000"; }, {}, kEmptyField,
       seq({kFieldCopy, kBack}), kSaved},
      {"empty field, nothing before",
       [](Desk& d) {
         d.keys.field.text = "";
         d.clipboard.empty();
       },
       {}, kEmptyField, seq({kFieldWait, {"restore <nothing> undo 3000"}}), std::nullopt},
      {"field equals the clipboard text", [](Desk& d) { d.keys.field.text = kSaved; },
       FieldCapture{kSaved, saved_text(kSaved)}, "", kFieldCopy, kSaved},
  };
  for (const FieldCase& c : cases) run_field_case(c);
}

// The write flow's failure between capture and paste puts the saved text back.
TEST(CaptureField, SavedTextGoesBackWhenTheFlowStopsBeforeThePaste) {
  Desk d;
  d.keys.field = {"campo", std::nullopt};
  Result<FieldCapture> r = capture_field(d.keys, d.clipboard, d.sleeper);
  ASSERT_TRUE(r.ok()) << r.error();
  // The capture leaves the field's text on the clipboard, ready for the paste.
  EXPECT_EQ(d.clipboard.text(), "campo");
  // previous_clipboard carries what the capture saved, so the clipboard can be put back when no
  // paste follows.
  restore_clipboard(d.clipboard, r->previous_clipboard);
  EXPECT_EQ(d.clipboard.text(), kSaved);
}

// ---- restore_clipboard -----------------------------------------------------------------

TEST(RestoreClipboard, PutsBackTheSavedClipboardOrLeavesNone) {
  struct Case {
    const char* name;
    std::optional<std::string> saved;
    bool ours;  // the clipboard holds a text that we placed
    std::optional<std::string> after;
  };
  // Ownership of the current clipboard and whether anything was saved are both varied: the saved
  // text comes back under either owner, and with nothing saved no text is left.
  const std::vector<Case> cases = {
      {"saved, ours", kSaved, true, kSaved},
      {"saved, another program's", kSaved, false, kSaved},
      {"nothing saved, ours", std::nullopt, true, std::nullopt},
      // A copy made during the flow does not stay on a clipboard that held nothing before it.
      {"nothing saved, another program's", std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A clipboard with no log, since only its final content is checked.
    FakeClipboard clip;
    if (c.ours) {
      ASSERT_TRUE(clip.write_text("ours").ok());
    } else {
      clip.set_by_other("theirs");
    }
    // A default SavedClipboard means nothing was saved.
    restore_clipboard(clip, c.saved ? saved_text(*c.saved) : SavedClipboard{});
    EXPECT_EQ(clip.text(), c.after);
    // forms() may be nothing; an owner that offers an empty list of forms fails this check.
    EXPECT_FALSE(clip.forms() && clip.forms()->empty()) << "an owner that offers nothing stayed";
  }
}

// ---- paste_text ------------------------------------------------------------------------

struct PasteCase {
  const char* name;
  Setup setup;
  // The clipboard saved before the capture; nothing means it held nothing.
  std::optional<std::string> previous;
  std::string failure;  // empty: succeeds
  Log log;
  // The field's text after the paste; "campo" means the paste never reached it.
  std::string field_after;
  std::optional<std::string> clipboard_after;
};

TEST(PasteText, EachStepAndEachInjectedFailure) {
  // The keyboard is created before the translation is written, and 80 ms pass before Ctrl+V.
  const Log start = {"create", "write translated", "sleep 80"};
  // The text stays on offer until the program has taken it, for up to 2 s after Ctrl+V.
  const Log ok_log = seq({start, kCtrlV, {"sleep 250", "wait paste 1750"}, kBack});
  // The paste sends no releases first, so an nth of 1 is always the chord's own event.
  auto key_fails = [](Key k, KeyDirection dir, int nth) {
    return [=](Desk& d) { d.keys.fail_event(k, dir, nth, kKeyFailure); };
  };
  // A failed write skips the keys and the sleeps and goes straight to the restore. A refused
  // Control release still leaves the translation in the field. When only the restore fails, the
  // paste succeeds and the translation stays on the clipboard. When the program never takes the
  // text, the log is the full success log but the result is kNotPastedText.
  const std::vector<PasteCase> cases = {
      {"success", [](Desk&) {}, kSaved, "", ok_log, "translated", kSaved},
      // Nothing before: nothing after, the translation included.
      {"success, nothing before", [](Desk&) {}, std::nullopt, "",
       seq({start, kCtrlV, {"sleep 250", "wait paste 1750", "restore <nothing>"}}), "translated", std::nullopt},
      {"keyboard cannot be created", [](Desk& d) { d.keys.fail_create(kKeyFailure); }, kSaved, kKeyFailure,
       seq({{"create"}, kBack}), "campo", kSaved},
      {"text not placed", [](Desk& d) { d.clipboard.fail(Op::Write, 1, kHeld); }, kSaved, kHeld,
       {"create", "write translated", "restore saved text"}, "campo", kSaved},
      {"control press refused", key_fails(Key::control(), KeyDirection::Press, 1), kSaved, kKeyFailure,
       seq({start, {"press Control"}, kBack}), "campo", kSaved},
      {"v click refused", key_fails(Key::chr('v'), KeyDirection::Click, 1), kSaved, kKeyFailure,
       seq({start, {"press Control", "click v", "release Control"}, kBack}), "campo", kSaved},
      // The paste went through; only Control's release was refused.
      {"control release refused", key_fails(Key::control(), KeyDirection::Release, 1), kSaved, kKeyFailure,
       seq({start, kCtrlV, {"release Control"}, kBack}), "translated", kSaved},
      {"putting back fails", [](Desk& d) { d.clipboard.fail(Op::Restore, 1, kHeld); }, kSaved, "", ok_log,
       "translated", "translated"},
      // The program never asked for the text: not a success, and the user's clipboard comes back.
      {"nobody takes the text", [](Desk& d) { d.keys.field.pastes = false; }, kSaved, std::string(kNotPastedText),
       ok_log, "campo", kSaved},
      {"v click refused, nothing before", key_fails(Key::chr('v'), KeyDirection::Click, 1), std::nullopt,
       kKeyFailure, seq({start, {"press Control", "click v", "release Control", "restore <nothing>"}}), "campo",
       std::nullopt},
  };
  for (const PasteCase& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    // Nothing is held, because the field capture has already released the hotkey's keys.
    d.keys.down.clear();
    d.keys.field = {"campo", "campo"};  // as the field capture left it: all selected
    // The field capture left the field's text on the clipboard; the routine replaces it and then
    // restores the saved clipboard.
    d.clipboard.set_by_other("campo");
    c.setup(d);
    Status r = paste_text(d.keys, d.clipboard, d.sleeper, "translated",
                          c.previous ? saved_text(*c.previous) : SavedClipboard{});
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

// What the clipboard held comes back whole after both flows: an image, formatted text.
TEST(CaptureAndPaste, EveryFormComesBack) {
  const std::vector<ClipboardForm> image = {kImageForm};
  // A formatted form together with a plain text form, so both must come back unchanged and in the
  // same order.
  const std::vector<ClipboardForm> html = {{"text/html", "text/html", 8, "<b>negrita</b>"}, text_form("negrita")};
  for (const auto& held : {image, html}) {
    SCOPED_TRACE(testing::describe(held));
    Desk d;
    d.clipboard.set_forms_by_other(held);
    d.keys.field = {"hola mundo", "hola"};
    // The selection capture restores every form the clipboard held, not only its text.
    ASSERT_TRUE(capture_selection(d.keys, d.clipboard, d.sleeper).ok());
    EXPECT_EQ(d.clipboard.forms(), held);

    // The hotkey is held again for the second capture, as a new press of it would leave it.
    d.keys.down = {Key::Kind::Alt, Key::Kind::Control};
    Result<FieldCapture> field = capture_field(d.keys, d.clipboard, d.sleeper);
    ASSERT_TRUE(field.ok()) << field.error();
    // The paste gets the clipboard that the field capture saved, so the held forms must come back
    // after the paste as well.
    ASSERT_TRUE(paste_text(d.keys, d.clipboard, d.sleeper, "translated", field->previous_clipboard).ok());
    EXPECT_EQ(d.keys.field.text, "translated");
    EXPECT_EQ(d.clipboard.forms(), held);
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
  // Each case has its own log and factory, so the nth count of the injected failure starts fresh.
  for (const Case& c : cases) {
    EventLog log;
    // No clipboard is given, because only the chord is tested.
    FakeKeyboardFactory keys(&log);
    keys.fail_event(c.key, c.dir, 1, kKeyFailure);
    auto sim = keys.create();
    ASSERT_TRUE(sim.ok());
    // The Result holds a pointer to the simulator, hence the double dereference.
    expect_failure(send_ctrl_chord(**sim, U'x'), kKeyFailure);
    // The log stops at the refused step, which is itself logged; the later steps of the chord are
    // not sent.
    EXPECT_EQ(seq({{"create"}, c.log}), log.entries());
    // Destroying the simulator must leave Control up in every case, including the one whose
    // release was refused.
    sim->reset();
    EXPECT_FALSE(keys.is_down(Key::Kind::Control));
  }
}

// ---- the blocking jobs -----------------------------------------------------------------

// Runs jobs inline, or refuses them as a runtime whose job failed would.
class RecordingRunner final : public TaskRunner {
 public:
  // Runs the task at once on the calling thread, so its effects are visible as soon as spawn
  // returns.
  Status spawn(std::function<void()> task) override {
    task();
    return ok();
  }
  // Counts every job, refused ones included; a refused job never runs, so it leaves nothing in the
  // log.
  Status run_blocking(std::function<void()> job) override {
    ++jobs;
    if (join_failure) return err(*join_failure);
    job();
    return ok();
  }
  int jobs = 0;
  // When set, run_blocking returns this text as the runtime's failure.
  std::optional<std::string> join_failure;
};

// Only the services the jobs use; everything else is out of reach.
class JobApp final : public App {
 public:
  explicit JobApp(Desk& d) : d_(d) {}
  RecordingRunner runner;

  // The four services the jobs use all lead to the Desk, so the jobs act on the same fakes as the
  // direct calls do.
  KeyboardFactory& keyboard() override { return d_.keys; }
  Clipboard& clipboard() override { return d_.clipboard; }
  Sleeper& sleeper() override { return d_.sleeper; }
  TaskRunner& tasks() override { return runner; }

  // Calling any other service ends the process at once, so a job that reached one would fail the
  // whole run.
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
  AccessibilityService& accessibility() override { std::abort(); }

 private:
  // Held by reference, so the Desk must outlive the app.
  Desk& d_;
};

TEST(CaptureJobs, RunTheRoutineOnTheBlockingPool) {
  Desk d;
  // With "sel" selected in the field "campo", the selection capture returns "sel", and the field
  // capture then selects all and returns "campo".
  d.keys.field = {"campo", "sel"};
  JobApp app(d);

  Result<std::string> sel = capture_selection_task(app);
  ASSERT_TRUE(sel.ok()) << sel.error();
  EXPECT_EQ(*sel, "sel");

  Result<FieldCapture> field = capture_field_task(app);
  ASSERT_TRUE(field.ok()) << field.error();
  EXPECT_EQ(field->field_text, "campo");
  // The selection capture put the saved text back, so the field capture saves it again.
  EXPECT_EQ(field->previous_clipboard, saved_text(kSaved));

  // Cleared so that the log shows the paste alone.
  d.log.clear();
  Status pasted = paste_text_task(app, "translated", saved_text(kSaved));
  ASSERT_TRUE(pasted.ok()) << pasted.error();
  EXPECT_EQ(d.log.entries(),
            seq({{"create", "write translated", "sleep 80"}, kCtrlV, {"sleep 250", "wait paste 1750"}, kBack}));
  EXPECT_EQ(d.keys.field.text, "translated");
  // Each of the three tasks went through run_blocking exactly once.
  EXPECT_EQ(app.runner.jobs, 3);
}

TEST(CaptureJobs, GiveTheRuntimeFailureOfAJobThatCouldNotDeliver) {
  Desk d;
  JobApp app(d);
  app.runner.join_failure = "task panicked: boom";
  expect_failure(capture_selection_task(app), "task panicked: boom");
  expect_failure(capture_field_task(app), "task panicked: boom");
  expect_failure(paste_text_task(app, "t", SavedClipboard{}), "task panicked: boom");
  // The refused jobs never ran, so nothing touched the keyboard, the clipboard or the sleeper.
  EXPECT_TRUE(d.log.entries().empty());
}

TEST(CaptureJobs, RoutineFailurePassesThroughUnchanged) {
  Desk d;
  d.keys.fail_create(kKeyFailure);
  JobApp app(d);
  expect_failure(capture_selection_task(app), kKeyFailure);
  // A real blocking pool: the job runs on another thread and its failure comes back.
  ThreadTaskRunner threads;
  // run_blocking_job returns the job's result, so the job has finished before d goes out of scope.
  Result<std::string> r = run_blocking_job<std::string>(threads, [&] { return capture_selection(d.keys, d.clipboard, d.sleeper); });
  expect_failure(r, kKeyFailure);
}

}  // namespace
}  // namespace nim
