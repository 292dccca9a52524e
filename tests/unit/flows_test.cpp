// The read and write tasks against recording fakes of the desktop (clipboard, keyboard with
// a focused field, waits), the HTTP services, the windows and the pointer: what the pages
// see in order, where the tooltip goes, the clipboard and field afterwards, and BUSY.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "flows/capture.h"
#include "flows/flows.h"
#include "flows/focus_rules.h"
#include "hotkeys/hotkeys.h"
#include "settings/settings.h"
#include "shell/tasks.h"
#include "support/event_log.h"
#include "support/fake_app.h"
#include "support/fake_clipboard.h"
#include "support/fake_http.h"
#include "support/fake_keyboard.h"
#include "support/fake_sleeper.h"
#include "translator/translator.h"

namespace nim {
namespace {

using testing::EventLog;
using testing::FakeApp;
using testing::FakeClipboard;
using testing::FakeFocusService;
using testing::FakeKeyboardFactory;
using testing::FakeSleeper;
using Log = std::vector<std::string>;

// The other program's text on the clipboard before each press. Every flow that touches the
// clipboard must leave exactly this text behind, so the tests compare against it afterwards.
const std::string kEarlier = "earlier clipboard text";
// The read tests expect requests at this address with kTranslateUrlEnv unset, and each read
// fixture unsets it in SetUp.
const std::string kTranslateBase = "https://translate.googleapis.com/translate_a/single";

// Builds a body shaped like a successful reply, with the text at
// candidates[0].content.parts[0].text, so write tests can script the rewrite the task receives.
std::string text_answer(const std::string& text) {
  return Json{{"candidates", Json::array({{{"content", {{"parts", Json::array({{{"text", text}}})}}}}})}}.dump();
}
// An error body whose error.message the failure tests expect at the end of the status, as "still
// overloaded" ends the BothModelsBusy message.
std::string error_answer(const std::string& message) { return Json{{"error", {{"message", message}}}}.dump(); }

// Runs tasks and jobs on the calling thread. Like the real runtime, a job that throws gives
// the runtime's description of the failed job; `throw_in_job` makes the nth job (1-based)
// throw before it does anything.
class InlineRunner final : public TaskRunner {
 public:
  // The task runs before spawn returns, so read_flow and write_task have finished when they return
  // and every assertion after them sees the final state.
  Status spawn(std::function<void()> task) override {
    task();
    return ok();
  }
  // Counts every job, the failing one included. So throw_in_job = 2 lets the first job run and
  // makes the second throw; the default 0 never matches because jobs is at least 1 here.
  Status run_blocking(std::function<void()> job) override {
    ++jobs;
    try {
      // Thrown before job() runs, so no part of the job happens. The catch turns it, like any
      // exception from the job, into describe_failed_job's text, which the tests expect as "task
      // panicked: job blew up".
      if (jobs == throw_in_job) throw std::runtime_error("job blew up");
      job();
    } catch (...) {
      return err(describe_failed_job(std::current_exception()));
    }
    return ok();
  }
  int jobs = 0;
  int throw_in_job = 0;
};

// An HTTP service whose client creation throws, as a step of the task that is not a job.
class ThrowingHttp final : public HttpClientFactory {
 public:
  // Throws from create() itself, outside run_blocking, so the tests show that an exception in a
  // task step that is not a job is reported too, as "task panicked: no client".
  std::unique_ptr<HttpClient> create() override { throw std::runtime_error("no client"); }
};

// A window that logs what is asked of it, with the value of BUSY at each show.
class RecordingWindow final : public Window {
 public:
  RecordingWindow(std::string label, EventLog& log) : label_(std::move(label)), log_(log) {}
  const std::string& label() const override { return label_; }
  // Monitor and size both fail here. With them failing, the read tests still expect the tooltip at
  // the pointer plus 14,18.
  Result<Monitor> current_monitor() override { return err("no monitor"); }
  Result<PhysicalSize> outer_size() override { return err("no size"); }
  Result<bool> is_visible() override { return false; }
  Status set_position(PhysicalPosition p) override {
    log_.add(label_ + " at " + std::to_string(p.x) + "," + std::to_string(p.y));
    return ok();
  }
  Status set_logical_size(double, double) override { return ok(); }
  Status show() override {
    // Tags a show made after BUSY was cleared. An expected plain "main show" or "tooltip show when
    // sized" therefore proves that the window came up while BUSY was still set.
    log_.add(label_ + " show" + (BUSY.load() ? "" : " (BUSY already cleared)"));
    return ok();
  }
  Status show_when_sized() override {
    log_.add(label_ + " show when sized" + (BUSY.load() ? "" : " (BUSY already cleared)"));
    return ok();
  }
  Status hide() override {
    log_.add(label_ + " hide");
    return ok();
  }
  Status set_focus() override {
    log_.add(label_ + " focus");
    return ok();
  }

 private:
  std::string label_;
  EventLog& log_;
};

// The application as the flows see it: events and window calls go into one log, the
// pointer answers from a script (the last answer repeats).
class FlowApp final : public FakeApp {
 public:
  explicit FlowApp(EventLog& log) : log_(log) {}
  // Each read takes the front answer, but the last answer stays, so {A, B} answers A, then B on
  // every later read. An empty script answers "no pointer".
  std::deque<Result<PointerPosition>> pointer_script;
  // Counts reads, failed ones included. A successful read reads once at the press; placing an
  // error tooltip takes a second read.
  int pointer_reads = 0;

  Result<PointerPosition> cursor_position() override {
    ++pointer_reads;
    if (pointer_script.empty()) return err("no pointer");
    Result<PointerPosition> p = pointer_script.front();
    if (pointer_script.size() > 1) pointer_script.pop_front();
    return p;
  }
  Status emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    // Status payloads carry "state" and are logged without their target, as "emit nim-status busy
    // Traduciendo…". Other payloads are tooltip texts, logged with target, lang and bracketed
    // text, as "emit to tooltip nim-tooltip español [hola]".
    if (payload.contains("state"))
      log_.add("emit " + std::string(event) + " " + payload.value("state", "") + " " + payload.value("message", ""));
    else
      log_.add("emit to " + std::string(label) + " " + std::string(event) + " " + payload.value("lang", "") + " [" +
               payload.value("text", "") + "]");
    // Passes the event on so that FakeApp still records it for emitted() and its emit_result still
    // applies.
    return FakeApp::emit_to(label, event, payload);
  }

 private:
  EventLog& log_;
};

// The window focused at the press. It is not in the terminal list, so write_task may rewrite in
// it.
const FocusedWindow kTarget{0x600007, "nim_target_app", "Nim_target_app"};
// An ordinary second window. Moving the focus to it during a request must stop the paste.
const FocusedWindow kOther{0x700009, "mousepad", "Mousepad"};

// The desktop of one press: the user still holds Ctrl+Alt from the hotkey in the focused
// window kTarget, the clipboard holds another program's text, BUSY is set as the dispatch
// sets it.
struct Desk {
  // Declared before the fakes that take their addresses. Members are built in declaration order
  // and destroyed in reverse, so the logs outlive every fake and window that writes to them.
  EventLog log;     // clipboard, keys and waits
  EventLog shown;   // events and window calls
  FakeClipboard clipboard{&log};
  FakeKeyboardFactory keys{&log, &clipboard};
  FakeSleeper sleeper{&log};
  FakeHttp http;
  InlineRunner runner;
  FlowApp app{shown};

  Desk() {
    // Ctrl and Alt start held, as after the hotkey. Read tests expect them released before the
    // copy; the terminal test expects them still held because no key was sent.
    keys.down = {Key::Kind::Alt, Key::Kind::Control};
    clipboard.set_by_other(kEarlier);
    app.keyboard_factory = &keys;
    app.clipboard_service = &clipboard;
    app.sleeper_service = &sleeper;
    app.http_factory = &http;
    app.task_runner = &runner;
    focus_on(kTarget);
    app.windows["main"] = std::make_shared<RecordingWindow>("main", shown);
    app.windows["tooltip"] = std::make_shared<RecordingWindow>("tooltip", shown);
    // The pages listen, as they do soon after start-up; only the main page shows statuses.
    app.page_events().listened(app, "main", "nim-status");
    app.page_events().listened(app, "tooltip", "nim-tooltip");
    // Set last, as the dispatch sets it before a flow runs. The destructor clears it so that a
    // failing test cannot leave it set for the next one.
    BUSY.store(true);
  }
  ~Desk() { BUSY.store(false); }

  // Declared after app but used only in the constructor body, which runs after every member has
  // been built.
  FakeFocusService focus;
  void focus_on(FocusedWindow w) {
    focus.set(std::move(w));
    app.focus_service = &focus;
  }

  void settings(const std::function<void(AppSettings&)>& change) {
    // Each call starts from default_settings(), so the stored settings differ from the defaults
    // only by this change.
    AppSettings s = default_settings();
    change(s);
    Status stored = store_settings(app, s);
    EXPECT_TRUE(stored.ok()) << stored.error();
  }
};

// ---- read_flow -------------------------------------------------------------------------

class ReadFlow : public ::testing::Test {
 protected:
  // Unsets kTranslateUrlEnv so the requests can be compared with URLs built from kTranslateBase.
  void SetUp() override { unsetenv(kTranslateUrlEnv); }
  Desk d;
};

TEST_F(ReadFlow, ShowsTheUntrimmedTranslationBesideThePointerOfThePress) {
  d.settings([](AppSettings& s) { s.read_lang = "Chino simplificado"; });
  // The selection keeps its leading spaces, ampersand, accent and newline. The expected query
  // shows them form-encoded: spaces as +, & as %26, é as its UTF-8 bytes %C3%A9, the newline as
  // %0A.
  d.keys.field = {"x", "  Tom & Jerry  café\n", false};
  // The pointer moves on while the request runs; the translation stays where the press was.
  d.app.pointer_script = {PointerPosition{100.9, 200.2}, PointerPosition{900, 900}};
  // The first strings of the segments, "\n A " and "B\n", are joined and the null one is skipped,
  // giving "\n A B\n". The tooltip shows this text untrimmed.
  d.http.answer(200, R"([[["\n A ",null],["B\n","b"],[null,"c"]],null,"en"])");

  read_flow(d.app);

  EXPECT_FALSE(BUSY.load());
  const auto sent = d.http.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].url, kTranslateBase + "?client=gtx&sl=auto&tl=zh-CN&dt=t&q=++Tom+%26+Jerry++caf%C3%A9%0A");
  EXPECT_EQ(d.shown.entries(),
            (Log{"tooltip at 114,218", "tooltip show when sized", "emit to tooltip nim-tooltip Chino simplificado [\n A B\n]"}));
  EXPECT_EQ(d.app.pointer_reads, 1);
  // The copy of the selection leaves no trace: the other program's text is back.
  EXPECT_EQ(d.clipboard.text(), kEarlier);
}

// The tooltip's lang is the stored name, lowercase "español" as stored, while the request carries
// tl=es.
TEST_F(ReadFlow, TheTooltipLangIsTheStoredNameWhateverItIs) {
  d.settings([](AppSettings& s) { s.read_lang = "español"; });
  d.keys.field = {"x", "hi", false};
  d.app.pointer_script = {PointerPosition{0, 0}};
  d.http.answer(200, R"([[["hola"]]])");

  read_flow(d.app);

  ASSERT_EQ(d.http.requests().size(), 1u);
  EXPECT_NE(d.http.requests()[0].url.find("&tl=es&"), std::string::npos);
  EXPECT_EQ(d.shown.entries(), (Log{"tooltip at 14,18", "tooltip show when sized", "emit to tooltip nim-tooltip español [hola]"}));
}

// One way read_flow fails. setup breaks a fake of a fresh Desk, message is the expected error
// tooltip text, and sends_request says whether a translation request still went out.
struct ReadFailure {
  const char* name;
  std::function<void(Desk&)> setup;
  std::string message;
  bool sends_request;
};

void PrintTo(const ReadFailure& c, std::ostream* os) { *os << c.name; }

class ReadFlowFailure : public ::testing::TestWithParam<ReadFailure> {
 protected:
  void SetUp() override { unsetenv(kTranslateUrlEnv); }
};

// Each failure goes into an error tooltip beside the pointer at the moment of the failure;
// no status event, no settings window, BUSY cleared after the tooltip.
TEST_P(ReadFlowFailure, ShowsTheMessageWhereThePointerIsNow) {
  Desk d;
  d.keys.field = {"x", "hola", false};
  // The second answer places the error tooltip: 700.7,400.5 becomes 714,418.
  d.app.pointer_script = {PointerPosition{10, 20}, PointerPosition{700.7, 400.5}};
  // Runs after the common field and pointer are set, so a case can override either of them.
  GetParam().setup(d);

  read_flow(d.app);

  EXPECT_FALSE(BUSY.load());
  EXPECT_EQ(d.shown.entries(),
            (Log{"tooltip at 714,418", "tooltip show when sized", "emit to tooltip nim-tooltip error [" + GetParam().message + "]"}));
  EXPECT_EQ(d.http.requests().size(), GetParam().sends_request ? 1u : 0u);
  EXPECT_EQ(d.keys.down, std::set<Key::Kind>{}) << "the releases before the copy let go of Ctrl+Alt";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFlowFailure,
    ::testing::Values(
        ReadFailure{"PointerUnreadableAtTheStart",
                    [](Desk& d) {
                      // The very first read fails, so no key is sent and the held keys are cleared
                      // by hand for the final check. The tooltip uses the next answer, 700,400.
                      d.app.pointer_script = {Result<PointerPosition>(err("pointer gone")), PointerPosition{700, 400}};
                      d.keys.down.clear();
                    },
                    "pointer gone", false},
        ReadFailure{"NothingSelected", [](Desk& d) { d.keys.field.selection.reset(); }, "No hay texto seleccionado",
                    false},
        ReadFailure{"CaptureJobThrew", [](Desk& d) { d.runner.throw_in_job = 1; d.keys.down.clear(); },
                    "task panicked: job blew up", false},
        ReadFailure{"KeyboardRefused", [](Desk& d) { d.keys.fail_create("simulating input failed: (no)"); d.keys.down.clear(); },
                    "simulating input failed: (no)", false},
        ReadFailure{"NetworkDown", [](Desk& d) { d.http.fail("Connection refused"); },
                    "Error de red: Connection refused", true},
        ReadFailure{"ErrorStatus", [](Desk& d) { d.http.answer(429, "<html>"); },
                    "Google Translate 429 Too Many Requests", true},
        ReadFailure{"OnlyBlanksTranslated", [](Desk& d) { d.http.answer(200, R"([[[" \n"]]])"); },
                    "Google Translate no devolvió traducción", true},
        ReadFailure{"ExceptionOutsideAJob",
                    [](Desk& d) {
                      // Static, so the fake outlives this lambda and the pointer stored in the app
                      // stays valid while read_flow runs.
                      static ThrowingHttp throwing;
                      d.app.http_factory = &throwing;
                    },
                    "task panicked: no client", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadFlow, AnErrorIsDroppedWhenThePointerCannotBeReadAgain) {
  d.keys.field = {"x", "hola", false};
  // The first read succeeds, the 503 fails the translation, and the second read fails. The error
  // has nowhere to go, so nothing is shown at all.
  d.app.pointer_script = {PointerPosition{10, 20}, Result<PointerPosition>(err("pointer gone"))};
  d.http.answer(503, "");

  read_flow(d.app);

  EXPECT_FALSE(BUSY.load());
  EXPECT_EQ(d.shown.entries(), Log{});
  EXPECT_EQ(d.app.pointer_reads, 2);
  EXPECT_EQ(d.clipboard.text(), kEarlier);
}

// ---- programs whose Ctrl+C, Ctrl+A and Ctrl+V mean other things ---------------------------

TEST(FocusRules, TerminalsEmacsAndTkAreKnownByEitherPartOfTheirWindowClass) {
  struct Case {
    FocusedWindow window;
    bool own_chords;
  };
  // A match on either name is enough: st-256color is known by its class St, konsole by both names.
  // sterm/Xtermish only contains a known name and does not count.
  const Case cases[] = {
      {{1, "xterm", "XTerm"}, true},
      {{1, "uxterm", "UXTerm"}, true},
      {{1, "urxvt", "URxvt"}, true},
      {{1, "gnome-terminal-server", "Gnome-terminal"}, true},
      {{1, "xfce4-terminal", "Xfce4-terminal"}, true},
      {{1, "lxterminal", "Lxterminal"}, true},
      {{1, "mate-terminal", "Mate-terminal"}, true},
      {{1, "tilix", "Tilix"}, true},
      {{1, "terminator", "Terminator"}, true},
      {{1, "konsole", "konsole"}, true},
      {{1, "kitty", "kitty"}, true},
      {{1, "Alacritty", "Alacritty"}, true},
      {{1, "org.wezfurlong.wezterm", "org.wezfurlong.wezterm"}, true},
      {{1, "st-256color", "St"}, true},
      {{1, "emacs", "Emacs"}, true},
      {{1, "tk_notes.py", "Tk"}, true},
      {{1, "gedit", "Gedit"}, false},
      {{1, "Navigator", "firefox-esr"}, false},
      {{1, "chromium", "Chromium"}, false},
      {{1, "libreoffice", "libreoffice-calc"}, false},
      {{1, "nim_target_app", "Nim_target_app"}, false},
      {{1, "", ""}, false},
      {{1, "sterm", "Xtermish"}, false},  // names are matched whole
  };
  for (const Case& c : cases)
    EXPECT_EQ(chords_mean_other_things(c.window), c.own_chords) << c.window.instance << " / " << c.window.class_name;
}

// An xterm window, treated as a terminal by the read and write tests below.
const FocusedWindow kXterm{0x600001, "xterm", "XTerm"};

struct PrimaryCase {
  const char* name;
  std::optional<std::string> primary;
  std::optional<std::string> query;  // the request's q, none: no request
  std::string shown;
};

void PrintTo(const PrimaryCase& c, std::ostream* os) { *os << c.name; }

class ReadFlowInATerminal : public ::testing::TestWithParam<PrimaryCase> {
 protected:
  void SetUp() override { unsetenv(kTranslateUrlEnv); }
};

// No key goes to the terminal (its job would get a SIGINT) and the clipboard is not touched:
// the PRIMARY selection is what is translated.
TEST_P(ReadFlowInATerminal, TranslatesThePrimarySelectionWithoutAKey) {
  const PrimaryCase& c = GetParam();
  Desk d;
  d.focus_on(kXterm);
  // The field's own selection differs from PRIMARY, so a request carrying it would show that a
  // copy was made.
  d.keys.field = {"x", "the field's own selection", false};
  d.clipboard.primary = c.primary;
  d.app.pointer_script = {PointerPosition{10, 20}};
  d.http.answer(200, R"([[["hola ls"]]])");

  read_flow(d.app);

  EXPECT_FALSE(BUSY.load());
  // Reading PRIMARY is the only desktop action: no key, no clipboard write, no wait.
  EXPECT_EQ(d.log.entries(), Log{"read primary"});
  EXPECT_EQ(d.clipboard.text(), kEarlier);
  EXPECT_EQ(d.keys.down, (std::set<Key::Kind>{Key::Kind::Alt, Key::Kind::Control})) << "a key was sent";
  const auto sent = d.http.requests();
  // A blank or absent PRIMARY sends nothing. " hello ls\n" is sent as +hello+ls%0A, with its
  // leading space and newline kept.
  ASSERT_EQ(sent.size(), c.query ? 1u : 0u);
  if (c.query) {
    EXPECT_EQ(sent[0].url, kTranslateBase + "?client=gtx&sl=auto&tl=es&dt=t&q=" + *c.query);
  }
  // The pointer at 10,20 puts the tooltip at 24,38.
  EXPECT_EQ(d.shown.entries(), (Log{"tooltip at 24,38", "tooltip show when sized", c.shown}));
}

// "Blank" holds only whitespace and gets the same message as having no PRIMARY at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFlowInATerminal,
    ::testing::Values(PrimaryCase{"Selected", " hello ls\n", "+hello+ls%0A", "emit to tooltip nim-tooltip Español [hola ls]"},
                      PrimaryCase{"Blank", " \n\t ", std::nullopt,
                                  "emit to tooltip nim-tooltip error [No hay texto seleccionado]"},
                      PrimaryCase{"NothingSelected", std::nullopt, std::nullopt,
                                  "emit to tooltip nim-tooltip error [No hay texto seleccionado]"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- write_task ------------------------------------------------------------------------

const std::string kFirstModel = "/v1beta/models/gemini-flash-latest:generateContent";
const std::string kSecondModel = "/v1beta/models/gemini-flash-lite-latest:generateContent";

class WriteTask : public ::testing::Test {
 protected:
  // Every WriteTask test starts with the key " key-1 ", spaces around it. The field holds quotes,
  // a newline and an accent, which the request body must carry escaped.
  void SetUp() override {
    unsetenv(kGeminiUrlEnv);
    d.settings([](AppSettings& s) { s.api_key = " key-1 "; });
    d.keys.field = {"Hola \"mundo\"\nadiós", std::nullopt, false};
  }
  // Collects statuses as "state message". Every emitted event must be a nim-status for main, so a
  // tooltip emit fails the test.
  Log statuses() {
    Log out;
    for (const auto& e : d.app.emitted()) {
      EXPECT_EQ(e.target, "main");
      EXPECT_EQ(e.event, "nim-status");
      out.push_back(e.payload.at("state").get<std::string>() + " " + e.payload.at("message").get<std::string>());
    }
    return out;
  }
  Desk d;
};

TEST_F(WriteTask, PastesTheTrimmedRewriteAfterAFallbackAndPutsTheClipboardBack) {
  // Answers are used in order of requests. The first model's 429 makes the task ask the second
  // model, which answers.
  d.http.answer(429, error_answer("quota"));
  d.http.answer(200, text_answer("\n  Hello \"world\"\ngoodbye \n"));

  write_task(d.app);

  EXPECT_FALSE(BUSY.load());
  EXPECT_EQ(statuses(), (Log{"busy Capturando texto…", "busy Traduciendo…", "ready Traducido ✓"}));
  // The rewrite is trimmed at both ends, but its inner newline and quotes stay, unlike the read
  // flow's untrimmed tooltip.
  EXPECT_EQ(d.keys.field.text, "Hello \"world\"\ngoodbye");
  EXPECT_EQ(d.clipboard.text(), kEarlier);
  const auto sent = d.http.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].url.find(kFirstModel), std::string::npos);
  EXPECT_NE(sent[1].url.find(kSecondModel), std::string::npos);
  EXPECT_EQ(sent[0].body, sent[1].body);
  // The field text sits in the JSON body after "Mensaje:", with its newline escaped as \n and its
  // quotes as \".
  EXPECT_NE(sent[0].body.find("Mensaje:\\nHola \\\"mundo\\\"\\nadiós\""), std::string::npos) << sent[0].body;
  // Both model requests go through one client.
  EXPECT_EQ(d.http.clients_created(), 1);
  // Statuses are logged as "emit …", so only a call on the main window would start with "main",
  // and a success makes none.
  for (const auto& e : d.shown.entries()) EXPECT_EQ(e.rfind("main", 0), std::string::npos) << e;
}

struct WriteFailure {
  const char* name;
  std::function<void(Desk&)> setup;
  Log statuses;  // before the error
  std::string message;
  // The clipboard text expected afterwards: the earlier text by default, nullopt for cases that
  // start with nothing saved.
  std::optional<std::string> clipboard_after = kEarlier;
};

void PrintTo(const WriteFailure& c, std::ostream* os) { *os << c.name; }

class WriteTaskFailure : public ::testing::TestWithParam<WriteFailure> {
 protected:
  void SetUp() override { unsetenv(kGeminiUrlEnv); }
};

// Every failure: the statuses so far, then "error", then the settings window comes up while
// BUSY is still set; the field keeps its text and the earlier clipboard text is back.
TEST_P(WriteTaskFailure, ReportsTheErrorShowsTheSettingsAndRestoresTheClipboard) {
  const WriteFailure& c = GetParam();
  Desk d;
  // Stored before setup so that MissingKey can replace it with a blank key.
  d.settings([](AppSettings& s) { s.api_key = "key-1"; });
  d.keys.field = {"texto del campo", std::nullopt, false};
  c.setup(d);
  // Read after setup, because EmptyField clears the text.
  const std::string field = d.keys.field.text;

  write_task(d.app);

  EXPECT_FALSE(BUSY.load());
  Log expected;
  for (const std::string& s : c.statuses) expected.push_back("emit nim-status busy " + s);
  // The error status comes first, then the main window is shown and focused. A show after BUSY was
  // cleared would log "main show (BUSY already cleared)" and fail the test.
  expected.insert(expected.end(), {"emit nim-status error " + c.message, "main show", "main focus"});
  EXPECT_EQ(d.shown.entries(), expected);
  EXPECT_EQ(d.keys.field.text, field);
  EXPECT_EQ(d.clipboard.text(), c.clipboard_after);
  EXPECT_EQ(d.keys.down, std::set<Key::Kind>{});
}

// Both busy statuses, for failures that come after the capture has succeeded.
const Log kBothBusy = {"Capturando texto…", "Traduciendo…"};

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteTaskFailure,
    ::testing::Values(
        WriteFailure{"EmptyField", [](Desk& d) { d.keys.field.text.clear(); }, {"Capturando texto…"},
                     "El campo está vacío o no se pudo copiar"},
        WriteFailure{"CaptureJobThrew", [](Desk& d) { d.runner.throw_in_job = 1; d.keys.down.clear(); },
                     {"Capturando texto…"}, "task panicked: job blew up"},
        WriteFailure{"MissingKey",
                     [](Desk& d) { d.settings([](AppSettings& s) { s.api_key = " \t "; }); },
                     kBothBusy, "Falta la API key de Gemini (configúrala en Ajustes)"},
        WriteFailure{"BothModelsBusy",
                     [](Desk& d) {
                       // Both models answer 503. The message carries the second model's name and
                       // its error text.
                       d.http.answer(503, error_answer("overloaded"));
                       d.http.answer(503, error_answer("still overloaded"));
                     },
                     kBothBusy, "Gemini 503 Service Unavailable (gemini-flash-lite-latest): still overloaded"},
        WriteFailure{"NetworkDown", [](Desk& d) { d.http.fail("Timeout was reached"); }, kBothBusy,
                     "Error de red: Timeout was reached"},
        // Nothing was saved: nothing stays, the field's own copy included.
        WriteFailure{"FailedRewriteWithNothingSaved",
                     [](Desk& d) {
                       d.clipboard.empty();
                       // Only one answer is queued: the first model's 400. The expected message
                       // names that model.
                       d.http.answer(400, error_answer("bad"));
                     },
                     kBothBusy, "Gemini 400 Bad Request (gemini-flash-latest): bad", std::nullopt},
        WriteFailure{"ExceptionInTheRewrite",
                     [](Desk& d) {
                       static ThrowingHttp throwing;
                       d.app.http_factory = &throwing;
                     },
                     kBothBusy, "task panicked: no client"},
        WriteFailure{"PasteRefused",
                     [](Desk& d) {
                       d.http.answer(200, text_answer("text of the field"));
                       // Only the v click fails, after the rewrite arrived, so both busy statuses
                       // appear before the error.
                       d.keys.fail_event(Key::chr(U'v'), KeyDirection::Click, 1, "simulating input failed: (v)");
                     },
                     kBothBusy, "simulating input failed: (v)"},
        WriteFailure{"PasteRefusedWithNothingSaved",
                     [](Desk& d) {
                       d.clipboard.empty();
                       d.http.answer(200, text_answer("translated"));
                       d.keys.fail_event(Key::chr(U'v'), KeyDirection::Click, 1, "simulating input failed: (v)");
                     },
                     kBothBusy, "simulating input failed: (v)", std::nullopt},
        // The focused program never asked for the rewrite: an error, not "Traducido ✓".
        WriteFailure{"PasteNotTaken",
                     [](Desk& d) {
                       d.http.answer(200, text_answer("translated"));
                       // The field never takes the paste, so the task must report an error instead
                       // of "ready Traducido ✓".
                       d.keys.field.pastes = false;
                     },
                     kBothBusy, "No se pudo pegar: el programa no pidió el texto"},
        WriteFailure{"PasteJobThrew",
                     [](Desk& d) {
                       d.http.answer(200, text_answer("text of the field"));
                       // The second job throws. The first job, the capture, runs normally.
                       d.runner.throw_in_job = 2;
                     },
                     kBothBusy, "task panicked: job blew up"},
        // The user went on in another window, or closed the first, while the request ran:
        // nothing is pasted anywhere.
        WriteFailure{"FocusMovedToAnotherWindow",
                     [](Desk& d) {
                       d.http.answer(200, text_answer("rewritten"));
                       // Runs while the request is in flight and moves the focus to kOther, so the
                       // check before pasting finds a different window.
                       d.http.on_request([&d] { d.focus.set(kOther); });
                     },
                     kBothBusy, std::string(kFocusMovedText)},
        // Its window closed, and no other took the focus.
        WriteFailure{"WindowClosed",
                     [](Desk& d) {
                       d.http.answer(200, text_answer("rewritten"));
                       // The focus becomes unknown during the request, which is reported like a
                       // move.
                       d.http.on_request([&d] { d.focus.clear(); });
                     },
                     kBothBusy, std::string(kFocusMovedText)},
        WriteFailure{"FocusUnknownAtTheStart",
                     [](Desk& d) {
                       // Unknown at the start is refused, even though kTarget holds the focus
                       // again by paste time.
                       d.focus.clear();
                       d.http.answer(200, text_answer("rewritten"));
                       d.http.on_request([&d] { d.focus.set(kTarget); });
                     },
                     kBothBusy, std::string(kFocusMovedText)},
        WriteFailure{"FocusMovedWithNothingSaved",
                     [](Desk& d) {
                       d.clipboard.empty();
                       d.http.answer(200, text_answer("rewritten"));
                       d.http.on_request([&d] { d.focus.set(kOther); });
                     },
                     kBothBusy, std::string(kFocusMovedText), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Terminals and Emacs are refused before any key, clipboard access, wait or request, with
// kNoRewritableFieldText.
TEST_F(WriteTask, InATerminalOrEmacsItRefusesAtOnceAndTouchesNothing) {
  for (const FocusedWindow& w : {kXterm, FocusedWindow{0x800002, "emacs", "Emacs"}}) {
    SCOPED_TRACE(w.class_name);
    Desk d;
    d.settings([](AppSettings& s) { s.api_key = "key-1"; });
    d.keys.field = {"ls -l", std::nullopt, false};
    d.focus_on(w);

    write_task(d.app);

    EXPECT_FALSE(BUSY.load());
    EXPECT_EQ(d.log.entries(), Log{}) << "a key or the clipboard was touched";
    EXPECT_EQ(d.clipboard.text(), kEarlier);
    EXPECT_EQ(d.keys.field.text, "ls -l");
    EXPECT_EQ(d.http.requests().size(), 0u);
    EXPECT_EQ(d.shown.entries(), (Log{"emit nim-status error " + std::string(kNoRewritableFieldText), "main show",
                                      "main focus"}));
  }
}

// Where the accessibility bus says what has the focus, only an editable text is rewritten; a
// page body, a sheet's cell cursor or a button gets no key and sends nothing.
TEST_F(WriteTask, TheAccessibilityBusDecidesWhetherTheFocusedObjectIsRewritten) {
  struct Case {
    FocusedObject answer;
    bool rewritten;
  };
  // Only Other is refused. Unknown is rewritten like an editable text.
  for (const Case& c : {Case{FocusedObject::EditableText, true}, Case{FocusedObject::Unknown, true},
                        Case{FocusedObject::Other, false}}) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    Desk d;
    d.settings([](AppSettings& s) { s.api_key = "key-1"; });
    d.keys.field = {"saldo 1.234 €", std::nullopt, false};
    // 4242 is the process id the accessibility bus must be asked about, as last_pid() checks.
    d.focus_on(FocusedWindow{0x500001, "Navigator", "firefox-esr", 4242});
    d.app.default_accessibility.answer = c.answer;
    d.http.answer(200, text_answer("balance"));

    write_task(d.app);

    EXPECT_EQ(d.app.default_accessibility.asked(), 1);
    EXPECT_EQ(d.app.default_accessibility.last_pid(), 4242u);
    // The bus question may take at most 50 ms.
    EXPECT_LE(d.app.default_accessibility.last_bound(), std::chrono::milliseconds(50));
    if (c.rewritten) {
      EXPECT_EQ(d.keys.field.text, "balance");
      continue;
    }
    EXPECT_EQ(d.log.entries(), Log{}) << "a key or the clipboard was touched";
    EXPECT_EQ(d.http.requests().size(), 0u);
    EXPECT_EQ(d.keys.field.text, "saldo 1.234 €");
    EXPECT_EQ(d.shown.entries(), (Log{"emit nim-status error " + std::string(kNoFocusedFieldText), "main show",
                                      "main focus"}));
  }
}

// An empty key stops the task before any request, and BUSY is still cleared.
TEST_F(WriteTask, AMissingKeySendsNothing) {
  d.settings([](AppSettings& s) { s.api_key = ""; });
  write_task(d.app);
  EXPECT_EQ(d.http.requests().size(), 0u);
  EXPECT_FALSE(BUSY.load());
}

}  // namespace
}  // namespace nim
