// The eight page commands: answers, argument rejections, and what each asks of the shell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "app/commands.h"
#include "settings/settings.h"
#include "shell/autostart.h"
#include "support/fake_app.h"
#include "support/fake_shortcuts.h"
#include "support/fake_window.h"

namespace nim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeApp;
using testing::FakeShortcutService;
using testing::FakeWindow;

// get reports present; set records each requested value and returns set_result without changing
// present.
class RecordingAutostart : public Autostart {
 public:
  bool present = false;
  Status set_result = ok();
  std::vector<bool> sets;
  bool get() override { return present; }
  Status set(bool enabled) override {
    sets.push_back(enabled);
    return set_result;
  }
};

// What one dispatch produced: whether the name was known, how many times respond was called, and
// the last result.
struct Answer {
  bool known = false;
  int answers = 0;
  std::optional<Result<Json>> result;
};

class Commands : public ::testing::Test {
 protected:
  // Registers both windows and both fakes with the app before each test, so the commands find them
  // under these labels.
  void SetUp() override {
    app.windows["main"] = main;
    app.windows["tooltip"] = tooltip;
    app.autostart_service = &autostart;
    app.shortcuts_service = &shortcuts;
  }

  // respond captures a by reference, so the count and the result are seen only if dispatch_command
  // answers before it returns; answer checks for exactly one response.
  Answer call(const std::string& name, Json args = Json::object(), bool bytes = false) {
    Answer a;
    CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.bytes_payload = bytes;
    c.window_label = "main";
    c.respond = [&a](Result<Json> r) {
      ++a.answers;
      a.result = std::move(r);
    };
    // False for a name the dispatcher does not handle.
    a.known = dispatch_command(app, c);
    return a;
  }
  // The answer of a known command: its value, or its failure text as a string.
  Json answer(const std::string& name, Json args = Json::object(), bool bytes = false) {
    Answer a = call(name, std::move(args), bytes);
    EXPECT_TRUE(a.known) << name;
    EXPECT_EQ(a.answers, 1) << name;
    if (!a.result) return "no answer";
    return *a.result ? **a.result : Json{{"error", a.result->error()}};
  }
  static Json failure(const std::string& text) { return Json{{"error", text}}; }

  // Tests check whether this file exists to tell whether anything was saved.
  std::string settings_file() const { return app.config_folder + "/settings.json"; }

  FakeApp app;
  // Shared with app.windows, so the calls the commands make on the windows can be read here.
  std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>("main");
  std::shared_ptr<FakeWindow> tooltip = std::make_shared<FakeWindow>("tooltip");
  RecordingAutostart autostart;
  FakeShortcutService shortcuts;
};

// Names must match exactly: a different case, a trailing space, an empty name and other names are
// neither known nor answered.
TEST_F(Commands, UnknownNamesAreNotAnswered) {
  for (const char* name : {"Get_settings", "get_settings ", "", "event.listen", "show_window"}) {
    Answer a = call(name);
    EXPECT_FALSE(a.known) << name;
    EXPECT_EQ(a.answers, 0) << name;
  }
}

// Extra arguments are ignored, and a refused hide or a missing window still answers null.
TEST_F(Commands, HideWindowAndTooltipAnswerNullWhateverHappens) {
  EXPECT_EQ(answer("hide_window", {{"extra", 1}}), Json(nullptr));
  EXPECT_EQ(answer("hide_tooltip"), Json(nullptr));
  EXPECT_THAT(main->calls(), ElementsAre("hide"));
  EXPECT_THAT(tooltip->calls(), ElementsAre("hide"));

  main->op_result = err("refused");
  EXPECT_EQ(answer("hide_window"), Json(nullptr));
  app.windows.clear();
  EXPECT_EQ(answer("hide_window"), Json(nullptr));
  EXPECT_EQ(answer("hide_tooltip"), Json(nullptr));
}

// The height is clamped to the range 48 to 420 and the width stays 380: -7 and 10 give 48, 1000
// gives 420, and 200.5 is kept. Each resize then reads the window's outer position.
TEST_F(Commands, ResizeTooltipClampsTheHeightAndKeepsTheWidth) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {10, "set_logical_size 380x48"},      {1000, "set_logical_size 380x420"},
      {200.5, "set_logical_size 380x200.5"}, {-7, "set_logical_size 380x48"},
      {48, "set_logical_size 380x48"},      {420.0, "set_logical_size 380x420"},
      {120u, "set_logical_size 380x120"},
  };
  for (const auto& [height, expected] : cases) {
    tooltip->clear_calls();
    EXPECT_EQ(answer("resize_tooltip", {{"height", height}}), Json(nullptr)) << height;
    EXPECT_THAT(tooltip->calls(), ElementsAre(expected, "outer_position")) << height;
  }
  // The command still answers null when there is no tooltip window.
  app.windows.erase("tooltip");
  EXPECT_EQ(answer("resize_tooltip", {{"height", 100}}), Json(nullptr));
}

// The fake with a monitor for every point.
class MonitorApp : public FakeApp {
 public:
  // No monitor by default, so a test that does not set one sees the lookup fail.
  Result<Monitor> point_monitor = err("no monitor at that point");
  Result<Monitor> monitor_from_point(double, double) override { return point_monitor; }
};

// The window moves back until its far edge meets the monitor's edge. At (1540, 960) with height
// 300 on a monitor 1080 high, y becomes 1080 - 300 = 780, while x + 380 = 1920 still fits. At
// scale 2 the logical height 200.5 is 401 physical pixels, so y = 2160 - 401 = 1759. On a monitor
// from -1920 to 0, -300 + 380 passes 0, so x becomes -380.
TEST(ResizeTooltip, GrownPastTheMonitorEdgeItMovesBackInside) {
  struct Case {
    const char* name;
    PhysicalPosition at;
    Monitor monitor;
    double height;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"inside: not moved", {100, 100}, {0, 0, 1920, 1080, 1.0}, 300, {"set_logical_size 380x300", "outer_position"}},
      {"past the bottom", {1540, 960}, {0, 0, 1920, 1080, 1.0}, 300,
       {"set_logical_size 380x300", "outer_position", "set_position 1540,780"}},
      {"scale 2: physical size from logical", {3000, 2000}, {0, 0, 3840, 2160, 2.0}, 200.5,
       {"set_logical_size 380x200.5", "outer_position", "set_position 3000,1759"}},
      {"past the right edge of a left monitor", {-300, 10}, {-1920, 0, 1920, 1080, 1.0}, 48,
       {"set_logical_size 380x48", "outer_position", "set_position -380,10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorApp app;
    auto tooltip = std::make_shared<FakeWindow>("tooltip");
    app.windows["tooltip"] = tooltip;
    tooltip->position = c.at;
    app.point_monitor = c.monitor;
    // The call is built by hand so that it goes to this MonitorApp rather than to the fixture's
    // app.
    CommandCall call;
    call.name = "resize_tooltip";
    call.args = {{"height", c.height}};
    std::optional<Result<Json>> answer;
    call.respond = [&](Result<Json> r) { answer = std::move(r); };
    ASSERT_TRUE(dispatch_command(app, call));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, Json(nullptr));
    EXPECT_EQ(tooltip->calls(), c.calls);
  }
}

// An array counts as a missing key, and a bytes payload gets its own reason. apply_hotkeys checks
// write before read: with both keys missing it names write, and with only write given it names
// read.
TEST_F(Commands, ArgumentRejectionsNameKeyCommandAndReason) {
  struct Case {
    std::string name;
    Json args;
    bool bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"resize_tooltip", {{"height", "x"}}, false,
       "invalid args `height` for command `resize_tooltip`: invalid type: string \"x\", expected f64"},
      {"resize_tooltip", Json::object(), false,
       "invalid args `height` for command `resize_tooltip`: command resize_tooltip missing required key height"},
      {"resize_tooltip", Json::array({100}), false,
       "invalid args `height` for command `resize_tooltip`: command resize_tooltip missing required key height"},
      {"resize_tooltip", {{"height", nullptr}}, false,
       "invalid args `height` for command `resize_tooltip`: invalid type: null, expected f64"},
      {"resize_tooltip", Json::object(), true,
       "invalid args `height` for command `resize_tooltip`: command resize_tooltip expected a value for key height "
       "but the IPC call used a bytes payload"},
      {"apply_hotkeys", {{"write", "ctrl+alt+t"}}, false,
       "invalid args `read` for command `apply_hotkeys`: command apply_hotkeys missing required key read"},
      {"apply_hotkeys", Json::object(), false,
       "invalid args `write` for command `apply_hotkeys`: command apply_hotkeys missing required key write"},
      {"apply_hotkeys", {{"write", 5}, {"read", "ctrl+alt+s"}}, false,
       "invalid args `write` for command `apply_hotkeys`: invalid type: integer `5`, expected a string"},
      {"set_autostart", {{"enabled", "true"}}, false,
       "invalid args `enabled` for command `set_autostart`: invalid type: string \"true\", expected a boolean"},
      {"set_autostart", {{"enabled", 1}}, false,
       "invalid args `enabled` for command `set_autostart`: invalid type: integer `1`, expected a boolean"},
      {"save_settings", {{"newSettings", nullptr}}, false,
       "invalid args `newSettings` for command `save_settings`: invalid type: null, expected struct AppSettings"},
      {"save_settings", Json::object(), false,
       "invalid args `newSettings` for command `save_settings`: command save_settings missing required key "
       "newSettings"},
      {"save_settings", {{"newSettings", {{"enabled", "yes"}}}}, false,
       "invalid args `newSettings` for command `save_settings`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    EXPECT_EQ(answer(c.name, c.args, c.bytes), failure(c.text));
  }
  // Nothing ran.
  EXPECT_THAT(tooltip->calls(), IsEmpty());
  EXPECT_THAT(autostart.sets, IsEmpty());
  EXPECT_THAT(shortcuts.calls(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

// A stored value replaces the whole object: unknown keys are dropped, and an empty object stores
// the defaults.
TEST_F(Commands, SettingsAreReadAndStoredWhole) {
  const Json defaults = Json::parse(settings_to_json(default_settings()));
  EXPECT_EQ(answer("get_settings"), defaults);
  EXPECT_EQ(answer("get_settings")["api_key"], "");
  EXPECT_EQ(answer("get_settings")["enabled"], true);

  Json changed = defaults;
  changed["tone"] = "formal";
  changed["api_key"] = "k";
  changed["unknown"] = 1;
  EXPECT_EQ(answer("save_settings", {{"newSettings", changed}}), Json(nullptr));
  changed.erase("unknown");
  EXPECT_EQ(answer("get_settings"), changed);

  // An empty object stores the defaults, not a merge with what was stored.
  EXPECT_EQ(answer("save_settings", {{"newSettings", Json::object()}}), Json(nullptr));
  EXPECT_EQ(answer("get_settings"), defaults);

  // Without a config folder the save fails with "no config dir".
  app.config_dir_error = "no home";
  EXPECT_EQ(answer("save_settings", {{"newSettings", Json::object()}}), failure("no config dir"));
}

// A save that fails is answered with its text and also shown: an "error" status to the
// pages and a line on standard error. The file keeps what it held.
TEST_F(Commands, AFailedSaveReachesTheStatusLineAndStandardError) {
  // The main page listens for status events, so the emitted failure is addressed to it.
  app.page_events().listened(app, "main", "nim-status");
  // A first save writes the file, so the later failures can be shown to leave it unchanged.
  ASSERT_EQ(answer("save_settings", {{"newSettings", {{"api_key", "stored"}}}}), Json(nullptr));
  const std::string stored = *test::file_text(settings_file());
  struct Case {
    const char* name;
    std::function<void()> setup;
    Json args;
    std::string text;
  };
  const std::string bad_arg =
      "invalid args `newSettings` for command `save_settings`: invalid type: string \"yes\", expected a boolean";
  const std::vector<Case> cases = {
      {"bad argument", [] {}, {{"newSettings", {{"enabled", "yes"}}}}, bad_arg},
      {"no config folder", [&] { app.config_dir_error = "no home"; }, {{"newSettings", Json::object()}},
       "no config dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // Events emitted so far, so each failure must add exactly one.
    const std::size_t before = app.emitted().size();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(answer("save_settings", c.args), failure(c.text));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    const std::string shown = std::string(kSaveFailedPrefix) + c.text;
    ASSERT_EQ(app.emitted().size(), before + 1);
    EXPECT_EQ(app.emitted().back(),
              (testing::EmittedEvent{"main", "nim-status", {{"state", "error"}, {"message", shown}}}));
    // Standard error gets the same text behind the program's prefix, followed by a newline.
    EXPECT_EQ(printed, "nimbrel: " + shown + "\n");
  }
  // Cleared so that the file can be read back.
  app.config_dir_error.reset();
  EXPECT_EQ(test::file_text(settings_file()), stored);
}

// Hotkeys are registered write first, then read. "alt+ctrl+t" counts as the same hotkey as
// "ctrl+alt+t", so modifier order does not matter, and a hotkey that ends in "+" is invalid.
TEST_F(Commands, ApplyHotkeysPassesTheHotkeyModulesAnswersOn) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(answer("apply_hotkeys", {{"read", "ctrl+alt+s"}, {"write", "ctrl+alt+t"}}), Json(nullptr));
  EXPECT_THAT(shortcuts.registered(), ElementsAre("ctrl+alt+t", "ctrl+alt+s"));
  EXPECT_EQ(answer("apply_hotkeys", {{"write", "ctrl+alt+t"}, {"read", "alt+ctrl+t"}}),
            failure("Los dos atajos no pueden ser iguales"));
  EXPECT_EQ(answer("apply_hotkeys", {{"write", "ctrl+alt+"}, {"read", "ctrl+alt+s"}}),
            failure("Atajo inválido: ctrl+alt+"));
  // The page shows the refusals; they are on standard error too.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "nimbrel: Los dos atajos no pueden ser iguales\nnimbrel: Atajo inválido: ctrl+alt+\n");
  EXPECT_FALSE(std::filesystem::exists(settings_file())) << "apply_hotkeys saves nothing";
}

// The fake starts absent; set records the requested values without changing what get reports.
TEST_F(Commands, AutostartIsReadAndSwitched) {
  EXPECT_EQ(answer("get_autostart"), Json(false));
  autostart.present = true;
  EXPECT_EQ(answer("get_autostart"), Json(true));

  EXPECT_EQ(answer("set_autostart", {{"enabled", false}}), Json(nullptr));
  autostart.set_result = err("Permission denied (os error 13)");
  EXPECT_EQ(answer("set_autostart", {{"enabled", true}}), failure("Permission denied (os error 13)"));
  EXPECT_THAT(autostart.sets, ElementsAre(false, true));
}

}  // namespace
}  // namespace nim
