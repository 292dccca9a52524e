// Placement of the settings window and the tooltip, and the window-event rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/windows.h"
#include "support/fake_app.h"
#include "support/fake_window.h"

namespace nim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeApp;
using testing::FakeWindow;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The cases show truncation toward zero (-5.5 gives -5, -0.9 gives 0), clamping to the 32-bit
// limits for infinities and out-of-range values such as 1e300 or 2147483647.9, and NaN mapped to
// 0.
TEST(SaturatingI32, TruncatesSaturatesAndMapsNaNToZero) {
  const std::vector<std::pair<double, std::int32_t>> cases = {
      {13.2, 13},        {57.2, 57},          {-5.5, -5},          {-0.9, 0},
      {kNaN, 0},         {kInf, INT32_MAX},   {-kInf, INT32_MIN},  {1e300, INT32_MAX},
      {-1e300, INT32_MIN}, {2147483647.9, INT32_MAX}, {-2147483648.9, INT32_MIN},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(saturating_i32(in), out) << in;
}

// One monitor and window size with the expected placement; an empty expected means
// main_window_position must refuse to place the window.
struct MainCase {
  const char* name;
  Monitor monitor;
  PhysicalSize window;
  std::optional<PhysicalPosition> expected;
};

// The cases fit a right margin of 12 and a bottom gap of 12 + 52, each scaled and truncated on its
// own: at scale 1, x = 1920 - 336 - 12 = 1572 and y = 1080 - 668 - 12 - 52 = 348; at 1.25, 1920 -
// 420 - 15 = 1485 and 1080 - 835 - 80 = 165; with a NaN scale the margins are 0, giving 1584,412.
TEST(MainWindowPosition, BottomRightCornerWithMarginsScaledApart) {
  const std::vector<MainCase> cases = {
      {"scale 1", {0, 0, 1920, 1080, 1.0}, {336, 668}, PhysicalPosition{1572, 348}},
      {"scale 1.25", {0, 0, 1920, 1080, 1.25}, {420, 835}, PhysicalPosition{1485, 165}},
      // y = 1080 - 1002 - 78 - 18 = -18: kept at the monitor's top edge.
      {"scale 1.5, too tall", {0, 0, 1920, 1080, 1.5}, {504, 1002}, PhysicalPosition{1398, 0}},
      // m1 = 13 (13.2), m2 = 57 (57.2): 70 above the bottom, not 70.4 truncated as one sum.
      {"scale 1.1", {0, 0, 1920, 1080, 1.1}, {336, 668}, PhysicalPosition{1920 - 336 - 13, 1080 - 668 - 70}},
      // Left of the primary monitor: stays on its own monitor (x = -348), not moved to 0.
      {"monitor left of the primary", {-1920, 0, 1920, 1080, 1.0}, {336, 668}, PhysicalPosition{-348, 348}},
      // Wider and taller than its monitor: the monitor's own top-left corner.
      {"too big on a left monitor", {-1920, -200, 1920, 1080, 1.0}, {2000, 1200}, PhysicalPosition{-1920, -200}},
      {"monitor above", {0, -1080, 1920, 1080, 1.0}, {336, 668}, PhysicalPosition{1572, -732}},
      {"scale NaN: margins 0", {0, 0, 1920, 1080, kNaN}, {336, 668}, PhysicalPosition{1584, 412}},
      {"huge scale: the sum leaves 32 bits", {0, 0, 1920, 1080, 1e12}, {336, 668}, std::nullopt},
      {"width beyond i32", {0, 0, 4000000000u, 1080, 1.0}, {336, 668}, std::nullopt},
      {"right edge beyond i32", {INT32_MAX - 100, 0, 1920, 1080, 1.0}, {336, 668}, std::nullopt},
  };
  // SCOPED_TRACE tags any failure with the case name; the ASSERT on has_value ends the test before
  // an empty optional could be dereferenced.
  for (const MainCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PhysicalPosition> p = main_window_position(c.monitor, c.window);
    ASSERT_EQ(p.has_value(), c.expected.has_value());
    if (p) {
      EXPECT_EQ(p->x, c.expected->x);
      EXPECT_EQ(p->y, c.expected->y);
    }
  }
}

// Pointer coordinates stay doubles so truncation and saturation are exercised; a missing monitor
// or size turns off keeping the tooltip on screen.
struct TooltipCase {
  const char* name;
  double x, y;
  std::optional<Monitor> monitor;
  std::optional<PhysicalSize> size;
  PhysicalPosition expected;
};

// The tooltip sits 14 right and 18 below the truncated pointer: 100.7,200.2 gives 114,218. Near an
// edge it is pulled back so it fits: 1800 + 14 + 380 passes 1920, so x becomes 1920 - 380 = 1540;
// on the left monitor -10 + 14 = 4 overruns its right edge at 0, giving -380.
TEST(TooltipPosition, PointerPlusOffsetKeptOnTheMonitorUnderThePointer) {
  const Monitor primary{0, 0, 1920, 1080, 1.0};
  const Monitor left{-1920, 0, 1920, 1080, 1.0};
  const PhysicalSize tip{380, 120};
  const std::vector<TooltipCase> cases = {
      {"truncated", 100.7, 200.2, primary, tip, {114, 218}},
      {"negative truncated toward zero", -5.5, 10.9, std::nullopt, tip, {9, 28}},
      {"NaN", kNaN, kNaN, std::nullopt, std::nullopt, {14, 18}},
      {"huge saturates, offset in 64 bits then clamped", 1e300, -1e300, std::nullopt, std::nullopt,
       {INT32_MAX, INT32_MIN + 18}},
      {"right edge", 1800, 500, primary, tip, {1920 - 380, 518}},
      {"bottom edge", 500, 1000, primary, tip, {514, 1080 - 120}},
      {"bottom-right corner", 1919, 1079, primary, tip, {1540, 960}},
      {"on the left monitor, near its right edge", -10, 100, left, tip, {-380, 118}},
      {"no monitor: not moved back", 1900, 1070, std::nullopt, tip, {1914, 1088}},
      {"no size: not moved back", 1900, 1070, primary, std::nullopt, {1914, 1088}},
      {"tooltip larger than the monitor: its top-left corner", 50, 50, Monitor{0, 0, 300, 100, 1.0}, tip, {0, 0}},
  };
  for (const TooltipCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PhysicalPosition p = tooltip_position(c.x, c.y, c.monitor, c.size);
    EXPECT_EQ(p.x, c.expected.x);
    EXPECT_EQ(p.y, c.expected.y);
  }
}

// Each test starts with the fake "main" window registered in the app; tests set the fake's
// monitor, size and results, then compare the calls it recorded.
class ShowMainWindow : public ::testing::Test {
 protected:
  void SetUp() override { app.windows["main"] = main; }
  FakeApp app;
  std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>("main");
};

// The window's current monitor is used and the app's primary one is not; 1572,348 matches the
// scale-1 placement case.
TEST_F(ShowMainWindow, CurrentMonitorFirstThenShowAndFocus) {
  main->monitor = Monitor{0, 0, 1920, 1080, 1.0};
  main->size = PhysicalSize{336, 668};
  app.monitor = Monitor{-1920, 0, 1920, 1080, 1.0};  // primary: not asked
  show_main_window(app);
  EXPECT_THAT(main->calls(), ElementsAre("current_monitor", "outer_size", "set_position 1572,348", "show", "set_focus"));
}

// With no current monitor the app's monitor is used: 2560 - 336 - 12 = 2212 and 1440 - 668 - 64 =
// 708.
TEST_F(ShowMainWindow, PrimaryMonitorWhenThereIsNoCurrentOne) {
  app.monitor = Monitor{0, 0, 2560, 1440, 1.0};
  main->size = PhysicalSize{336, 668};
  show_main_window(app);
  EXPECT_THAT(main->calls(), ElementsAre("current_monitor", "outer_size", "set_position 2212,708", "show", "set_focus"));
}

// Both queries are still made; a missing monitor or a failing outer_size only skips set_position,
// and the window is still shown and focused.
TEST_F(ShowMainWindow, WithoutMonitorOrSizeShownAndFocusedWhereItIs) {
  main->size = PhysicalSize{336, 668};
  show_main_window(app);  // no monitor at all
  EXPECT_THAT(main->calls(), ElementsAre("current_monitor", "outer_size", "show", "set_focus"));

  main->clear_calls();
  main->monitor = Monitor{0, 0, 1920, 1080, 1.0};
  main->size = err("gone");
  show_main_window(app);
  EXPECT_THAT(main->calls(), ElementsAre("current_monitor", "outer_size", "show", "set_focus"));
}

// op_result makes each fake operation report an error, yet the sequence is unchanged: no step's
// failure stops the steps after it.
TEST_F(ShowMainWindow, FailingStepsDoNotStopTheNextOnes) {
  main->monitor = Monitor{0, 0, 1920, 1080, 1.0};
  main->size = PhysicalSize{336, 668};
  main->op_result = err("refused");
  show_main_window(app);
  EXPECT_THAT(main->calls(), ElementsAre("current_monitor", "outer_size", "set_position 1572,348", "show", "set_focus"));
}

// Only a "tooltip" window exists; neither call touches it, so both act only on the window labelled
// "main".
TEST(ShowMainWindowMissing, DoesNothingWithoutTheWindow) {
  FakeApp app;
  auto tooltip = std::make_shared<FakeWindow>("tooltip");
  app.windows["tooltip"] = tooltip;
  show_main_window(app);
  toggle_main_window(app);
  EXPECT_THAT(tooltip->calls(), IsEmpty());
}

// A visible window is only hidden; a false answer and a failed is_visible both lead to the full
// show sequence.
TEST_F(ShowMainWindow, ToggleHidesWhenVisibleAndShowsOtherwise) {
  main->monitor = Monitor{0, 0, 1920, 1080, 1.0};
  main->size = PhysicalSize{336, 668};
  main->visible = true;
  toggle_main_window(app);
  EXPECT_THAT(main->calls(), ElementsAre("is_visible", "hide"));

  for (Result<bool> state : {Result<bool>(false), Result<bool>(err("no answer"))}) {
    main->clear_calls();
    main->visible = state;
    toggle_main_window(app);
    EXPECT_THAT(main->calls(),
                ElementsAre("is_visible", "current_monitor", "outer_size", "set_position 1572,348", "show", "set_focus"));
  }
}

// CloseRequested sets *prevent and hides either window; Focused and Other record nothing and are
// passed a null prevent pointer; Unfocused hides only "main".
TEST(OnWindowEvent, CloseHidesAnyWindowAndFocusLossHidesOnlyMain) {
  FakeApp app;
  for (const char* label : {"main", "tooltip"}) {
    SCOPED_TRACE(label);
    FakeWindow w(label);
    bool prevent = false;
    on_window_event(app, w, WindowEvent{WindowEventKind::CloseRequested, &prevent});
    EXPECT_TRUE(prevent);
    EXPECT_THAT(w.calls(), ElementsAre("hide"));

    w.clear_calls();
    on_window_event(app, w, WindowEvent{WindowEventKind::Focused, nullptr});
    on_window_event(app, w, WindowEvent{WindowEventKind::Other, nullptr});
    EXPECT_THAT(w.calls(), IsEmpty());

    on_window_event(app, w, WindowEvent{WindowEventKind::Unfocused, nullptr});
    if (std::string(label) == "main") {
      EXPECT_THAT(w.calls(), ElementsAre("hide"));
    } else {
      EXPECT_THAT(w.calls(), IsEmpty());
    }
  }
  // The label must match exactly.
  FakeWindow other("Main");
  on_window_event(app, other, WindowEvent{WindowEventKind::Unfocused, nullptr});
  EXPECT_THAT(other.calls(), IsEmpty());
}

}  // namespace
}  // namespace nim
