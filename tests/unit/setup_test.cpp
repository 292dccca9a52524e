// The setup hook against fakes: the order of its steps, what a failure of each step does,
// the "--hidden" switch, the tray handlers and the start-up hotkey error.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "app/handlers.h"
#include "app/setup.h"
#include "config/app_config.h"
#include "settings/settings.h"
#include "support/fake_app.h"
#include "support/fake_shortcuts.h"
#include "support/fake_tray.h"

namespace nim {
namespace {

using testing::EmittedEvent;
using testing::FakeApp;
using testing::FakeShortcutService;
using testing::FakeTray;

// A window that keeps its visibility, so that showing and toggling can be seen; it sits
// on a 1920 x 1080 monitor.
class StatefulWindow final : public Window {
 public:
  // Visibility is the only state this window keeps; the monitor, size, position and focus calls
  // report fixed values or succeed without effect.
  explicit StatefulWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  // The 1920 x 1080 monitor at scale 1.0 and the 336 x 668 outer size match the main window's size
  // in the configuration, so any placement the hook works out stays on screen.
  Result<Monitor> current_monitor() override { return Monitor{0, 0, 1920, 1080, 1.0}; }
  Result<PhysicalSize> outer_size() override { return PhysicalSize{336, 668}; }
  // is_visible, show, hide and visible() all lock the same mutex, so a handler that toggles the
  // window and the test reading it never touch visible_ at the same time.
  Result<bool> is_visible() override {
    std::lock_guard lock(mutex_);
    return visible_;
  }
  Status set_position(PhysicalPosition) override { return ok(); }
  Status set_logical_size(double, double) override { return ok(); }
  Status show() override {
    std::lock_guard lock(mutex_);
    visible_ = true;
    return ok();
  }
  Status hide() override {
    std::lock_guard lock(mutex_);
    visible_ = false;
    return ok();
  }
  Status set_focus() override { return ok(); }
  // visible() is for the tests, not the Window interface, and returns a plain bool rather than a
  // Result.
  bool visible() {
    std::lock_guard lock(mutex_);
    return visible_;
  }

 private:
  std::string label_;
  std::mutex mutex_;
  bool visible_ = false;
};

// Fills each of the 32 * 32 * 4 = 4096 bytes with i * 7 truncated to a byte (byte 37 gives 259,
// stored as 3). The pattern is the same on every call, so a later call can be compared byte for
// byte with the icon the tray received.
RgbaImage test_icon() {
  RgbaImage img{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
  for (std::size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = static_cast<std::uint8_t>(i * 7);
  return img;
}

const char* const kRegisterFailure = "No se pudo registrar el atajo (¿lo usa otra app?): held elsewhere";

// The application as start-up hands it to the hook: the hotkey service, the tray, both windows,
// the configuration and the default window icon.
struct Desk {
  // The members are constructed before this body runs, so their addresses are valid here. Because
  // app points into this same Desk, each test or case builds its own Desk in place rather than
  // copying one.
  Desk() {
    app.shortcuts_service = &shortcuts;
    app.tray_service = &tray;
    app.windows["main"] = main;
    app.windows["tooltip"] = tooltip;
    // All Desks share the single process-wide configuration object.
    app.app_context.config = &app_config();
    app.app_context.default_window_icon = test_icon();
  }

  FakeApp app;
  FakeShortcutService shortcuts;
  FakeTray tray;
  // Both the app's window map and the test hold the same window, so the test can read whatever
  // visibility the hook or a handler left.
  std::shared_ptr<StatefulWindow> main = std::make_shared<StatefulWindow>("main");
  std::shared_ptr<StatefulWindow> tooltip = std::make_shared<StatefulWindow>("tooltip");
};

// Inheriting Desk gives each test fresh fakes. Tests that loop over cases build their own Desk per
// case so that one case's state does not leak into the next.
class SetupTest : public ::testing::Test, protected Desk {
 protected:
  // Keeps only "nim-status" events, in the order they were emitted, so other events do not disturb
  // the comparisons.
  std::vector<EmittedEvent> statuses() const {
    std::vector<EmittedEvent> out;
    for (const EmittedEvent& e : app.emitted())
      if (e.event == "nim-status") out.push_back(e);
    return out;
  }
  // Builds the event the hook should send to the window labelled target: a "nim-status" event
  // whose payload carries state "error" and the message.
  static EmittedEvent error_status(const std::string& message, const std::string& target) {
    return {target, "nim-status", Json{{"state", "error"}, {"message", message}}};
  }
};

TEST_F(SetupTest, DefaultsRegisterTheHotkeysBuildTheTrayAndShowMain) {
  ASSERT_TRUE(setup_app(app));

  // The write hotkey (ctrl+alt+t by default, as the tooltip below shows) is registered before
  // ctrl+alt+s.
  EXPECT_EQ(shortcuts.registered(), (std::vector<std::string>{"ctrl+alt+t", "ctrl+alt+s"}));
  // The tray is built in a fixed order: the three menu items, without accelerators, then the menu
  // that gathers them by id, then the icon.
  EXPECT_EQ(tray.calls(), (std::vector<std::string>{"item open Ajustes enabled accel=",
                                                    "item restart Reiniciar enabled accel=",
                                                    "item quit Salir enabled accel=", "menu open,restart,quit",
                                                    "icon nim-tray"}));
  std::optional<TrayIconSpec> spec = tray.icon();
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->id, "nim-tray");
  EXPECT_EQ(spec->title, "Nimbrel");
  // The tooltip is the product name, the escaped separator bytes, then the write hotkey as stored
  // in the settings.
  EXPECT_EQ(spec->tooltip, "Nimbrel \xE2\x80\x94 ctrl+alt+t");
  EXPECT_EQ(spec->icon.width, 32u);
  EXPECT_EQ(spec->icon.height, 32u);
  EXPECT_EQ(spec->icon.rgba, test_icon().rgba);
  // Left clicks are not spent on opening the menu; they reach on_icon, which toggles the main
  // window.
  EXPECT_FALSE(spec->menu_on_left_click);
  ASSERT_EQ(spec->menu.items.size(), 3u);
  EXPECT_EQ(spec->menu.items[2].label, "Salir");

  EXPECT_TRUE(main->visible());
  EXPECT_FALSE(tooltip->visible());
  // listened stands in for a page subscribing to an event. Since nothing failed, nothing is queued
  // and no status is sent.
  app.page_events().listened(app, "main", "nim-status");
  EXPECT_TRUE(statuses().empty());
}

// The settings page follows the file: each change of it sends the settings as stored now.
TEST_F(SetupTest, AChangeOfTheSettingsFileReachesTheSettingsPage) {
  ASSERT_TRUE(setup_app(app));
  ASSERT_EQ(app.watched_files.size(), 1u);
  EXPECT_EQ(app.watched_files[0].first, app.config_folder + "/settings.json");
  // Subscribing to "nim-settings" does not push the settings by itself; only a change of the
  // watched file does.
  app.page_events().listened(app, "main", "nim-settings");
  EXPECT_TRUE(app.emitted().empty());

  AppSettings by_hand = default_settings();
  by_hand.api_key = "puesta-a-mano";
  by_hand.target_lang = "Ruso";
  ASSERT_TRUE(store_settings(app, by_hand));
  // Calling the watch callback directly stands in for the file changing. The payload equals
  // by_hand, so the hook reads the file afresh rather than sending what it held at start-up.
  app.watched_files[0].second();
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0],
            (EmittedEvent{"main", "nim-settings", Json::parse(settings_to_json(by_hand))}));
}

TEST_F(SetupTest, TooltipNamesTheSavedWriteHotkeyAsStored) {
  AppSettings s = default_settings();
  // The settings are stored before setup_app runs so that the hook reads them. The key order
  // "alt+ctrl+y" is kept in the tooltip as written, not reordered.
  s.hotkey_write = "alt+ctrl+y";
  ASSERT_TRUE(store_settings(app, s));
  ASSERT_TRUE(setup_app(app));
  ASSERT_TRUE(tray.icon().has_value());
  EXPECT_EQ(tray.icon()->tooltip, "Nimbrel \xE2\x80\x94 alt+ctrl+y");
}

TEST_F(SetupTest, RegistrationFailureReachesEachPageWhenItListensAndStartUpGoesOn) {
  shortcuts.refuse("ctrl+alt+t", "held elsewhere");
  ::testing::internal::CaptureStderr();
  // A refused hotkey does not fail the hook: the tray is still built and main is still shown.
  ASSERT_TRUE(setup_app(app));
  EXPECT_TRUE(tray.icon().has_value());
  EXPECT_TRUE(main->visible());
  EXPECT_TRUE(statuses().empty()) << "no page listens during set-up";

  // Listening to a different event does not release the queued error.
  app.page_events().listened(app, "main", "nim-tooltip");
  EXPECT_TRUE(statuses().empty());
  app.page_events().listened(app, "main", "nim-status");
  app.page_events().listened(app, "main", "nim-status");  // a second subscription gets nothing again
  // Each window label gets the queued error once, on its first "nim-status" subscription; here
  // that yields one event for main and one for tooltip.
  app.page_events().listened(app, "tooltip", "nim-status");
  EXPECT_EQ(statuses(), (std::vector<EmittedEvent>{error_status(kRegisterFailure, "main"),
                                                   error_status(kRegisterFailure, "tooltip")}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "nimbrel: " + std::string(kRegisterFailure) + "\n")
      << "written once, not again with each delivery";
}

TEST_F(SetupTest, FailedTrayStepEndsTheHookWithItsText) {
  struct Case {
    const char* name;
    void (*arrange)(FakeTray&);
    const char* text;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> items = {"item open Ajustes enabled accel=", "item restart Reiniciar enabled accel=",
                                          "item quit Salir enabled accel="};
  // Each case lists the tray calls recorded up to and including the failing one; no later step is
  // attempted. For example, a failing restart item leaves only the open and restart item calls.
  const Case cases[] = {
      {"open item", [](FakeTray& t) { t.fail_item("open", "item failed: open"); }, "item failed: open", {items[0]}},
      {"restart item", [](FakeTray& t) { t.fail_item("restart", "item failed: restart"); }, "item failed: restart",
       {items[0], items[1]}},
      {"quit item", [](FakeTray& t) { t.fail_item("quit", "item failed: quit"); }, "item failed: quit", items},
      {"menu", [](FakeTray& t) { t.fail_menu("menu failed"); }, "menu failed",
       {items[0], items[1], items[2], "menu open,restart,quit"}},
      {"icon", [](FakeTray& t) { t.fail_icon("icon failed"); }, "icon failed",
       {items[0], items[1], items[2], "menu open,restart,quit", "icon nim-tray"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Desk per case, because a tray told to fail keeps failing.
    Desk d;
    FakeApp& a = d.app;
    FakeShortcutService& s = d.shortcuts;
    FakeTray& t = d.tray;
    auto& w = d.main;
    c.arrange(t);

    Status result = setup_app(a);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
    EXPECT_EQ(t.calls(), c.calls);
    EXPECT_FALSE(w->visible()) << "the hook ends before the window is shown";
    // Both hotkeys were registered before the first tray step, so a tray failure does not undo
    // them.
    EXPECT_EQ(s.registered().size(), 2u) << "the hotkeys were registered first";
  }
}

TEST_F(SetupTest, NoDefaultWindowIconIsAFatalStop) {
  // The threadsafe style re-runs the test from its start in the child process instead of forking
  // partway through.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  app.app_context.default_window_icon.reset();
  // Passes only if the child exits with code 101 and its stderr matches the given text.
  EXPECT_EXIT((void)setup_app(app), ::testing::ExitedWithCode(101), "no default window icon");
}

// The switch matches only an argument exactly equal to "--hidden", case-sensitive and untrimmed,
// at any index, the program path included.
TEST_F(SetupTest, HiddenSwitchIsOneWholeArgumentInAnyPosition) {
  struct Case {
    std::vector<std::string> args;
    bool shown;
  };
  const Case cases[] = {
      {{"/usr/bin/nimbrel"}, true},
      {{"/usr/bin/nimbrel", "--hidden"}, false},
      {{"/usr/bin/nimbrel", "--verbose", "--hidden", "x"}, false},
      {{"/usr/bin/nimbrel", "a", "b", "--hidden"}, false},
      {{"--hidden"}, false},  // the program path is looked at too
      {{"/usr/bin/nimbrel", "--Hidden"}, true},
      {{"/usr/bin/nimbrel", "--HIDDEN"}, true},
      {{"/usr/bin/nimbrel", "--hidden=1"}, true},
      {{"/usr/bin/nimbrel", "-hidden"}, true},
      {{"/usr/bin/nimbrel", " --hidden"}, true},
      {{"/usr/bin/nimbrel", "--hidden "}, true},
      {{"/usr/bin/nimbrel", "hidden"}, true},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    Desk d;
    FakeApp& a = d.app;
    FakeTray& t = d.tray;
    auto& w = d.main;
    a.arguments = c.args;
    ASSERT_TRUE(setup_app(a));
    EXPECT_EQ(w->visible(), c.shown);
    EXPECT_TRUE(t.icon().has_value()) << "the tray icon is there either way";
  }
}

TEST_F(SetupTest, TrayIconEventsToggleOnlyOnTheLeftButtonsRelease) {
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  using S = TrayIconEvent::State;
  struct Case {
    K kind;
    B button;
    S state;
    bool toggles;
  };
  const Case cases[] = {
      {K::Click, B::Left, S::Up, true},        {K::Click, B::Left, S::Down, false},
      {K::Click, B::Right, S::Up, false},      {K::Click, B::Right, S::Down, false},
      {K::Click, B::Middle, S::Up, false},     {K::DoubleClick, B::Left, S::Up, false},
      {K::Enter, B::Left, S::Up, false},       {K::Move, B::Left, S::Up, false},
      {K::Leave, B::Left, S::Up, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << int(c.kind) << " button " << int(c.button) << " state "
                                      << int(c.state));
    for (bool before : {false, true}) {
      // Sets the starting visibility directly, so each case is tried once from hidden and once
      // from shown.
      before ? (void)main->show() : (void)main->hide();
      TrayIconEvent e;
      e.kind = c.kind;
      e.button = c.button;
      e.state = c.state;
      on_tray_icon(app, e);
      // Only a left-button Click on release flips visibility; every other kind, button or state
      // leaves it as it was.
      EXPECT_EQ(main->visible(), c.toggles ? !before : before);
    }
  }
  // The tray icon never touches the tooltip window.
  EXPECT_FALSE(tooltip->visible());
}

TEST_F(SetupTest, TrayMenuItemsByExactId) {
  struct Case {
    const char* id;
    bool shows;
    int restarts;
    std::vector<int> exits;
  };
  const Case cases[] = {
      {"open", true, 0, {}},       {"restart", false, 1, {}}, {"quit", false, 0, {0}},
      {"Open", false, 0, {}},      {"quit ", false, 0, {}},   {"", false, 0, {}},
      {"nim-tray", false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A bare FakeApp with only a main window is enough, since the menu handler needs neither the
    // tray nor the hotkeys.
    FakeApp a;
    auto w = std::make_shared<StatefulWindow>("main");
    a.windows["main"] = w;
    // Ids match exactly: "open" shows main, "restart" restarts once, and "quit" exits with code 0.
    // Changed case, a trailing space, an empty id or the tray's own id do nothing.
    on_tray_menu(a, TrayMenuEvent{c.id});
    EXPECT_EQ(w->visible(), c.shows);
    EXPECT_EQ(a.restart_calls(), c.restarts);
    EXPECT_EQ(a.exit_codes(), c.exits);
  }
}

TEST_F(SetupTest, TheIconsHandlersReachTheTrayHandlers) {
  // Starting hidden makes the first left click show main and the second hide it again.
  app.arguments = {"/usr/bin/nimbrel", "--hidden"};
  ASSERT_TRUE(setup_app(app));
  std::optional<TrayIconSpec> spec = tray.icon();
  ASSERT_TRUE(spec && spec->on_menu && spec->on_icon);

  TrayIconEvent left_click;
  left_click.kind = TrayIconEvent::Kind::Click;
  left_click.button = TrayIconEvent::Button::Left;
  left_click.state = TrayIconEvent::State::Up;
  spec->on_icon(left_click);
  EXPECT_TRUE(main->visible());
  spec->on_icon(left_click);
  EXPECT_FALSE(main->visible());
  spec->on_menu(TrayMenuEvent{"open"});
  EXPECT_TRUE(main->visible());
  spec->on_menu(TrayMenuEvent{"quit"});
  EXPECT_EQ(app.exit_codes(), std::vector<int>{0});
}

}  // namespace
}  // namespace nim
