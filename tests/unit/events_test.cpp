// "nim-status" and "nim-tooltip": payloads, receivers, and the tooltip's move and show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "app/events.h"
#include "support/fake_app.h"
#include "support/fake_window.h"

namespace nim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::EmittedEvent;
using testing::FakeApp;
using testing::FakeWindow;

// The fake with a monitor under the pointer.
class PointerMonitorApp : public FakeApp {
 public:
  Result<Monitor> point_monitor = err("no monitor at that point");
  std::vector<std::pair<double, double>> asked;
  Result<Monitor> monitor_from_point(double x, double y) override {
    asked.emplace_back(x, y);
    return point_monitor;
  }
};

TEST(EventPayloads, MembersInKeyOrderWithJsonEscapes) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {to_json(StatusPayload{"busy", "Capturando texto…"}),
       R"({"message":"Capturando texto…","state":"busy"})"},
      {to_json(StatusPayload{"ready", "Traducido ✓"}), R"({"message":"Traducido ✓","state":"ready"})"},
      {to_json(StatusPayload{"error", "a \"b\" \\ c\nd"}), R"({"message":"a \"b\" \\ c\nd","state":"error"})"},
      {to_json(StatusPayload{"error", ""}), R"({"message":"","state":"error"})"},
      {to_json(TooltipPayload{"Español", "hola\tmundo"}), R"({"lang":"Español","text":"hola\tmundo"})"},
      {to_json(TooltipPayload{"error", "No hay texto seleccionado"}),
       R"({"lang":"error","text":"No hay texto seleccionado"})"},
  };
  for (const auto& [payload, text] : cases) EXPECT_EQ(to_json_text(payload), text);
}

TEST(EmitStatus, GoesToEveryWindowInOrderAndFailuresAreDropped) {
  FakeApp app;
  emit_status(app, "busy", "Capturando texto…");
  emit_status(app, "busy", "Traduciendo…");
  app.emit_result = err("delivery failed");
  emit_status(app, "ready", "Traducido ✓");
  EXPECT_THAT(app.emitted(),
              ElementsAre(EmittedEvent{"*", "nim-status", {{"state", "busy"}, {"message", "Capturando texto…"}}},
                          EmittedEvent{"*", "nim-status", {{"state", "busy"}, {"message", "Traduciendo…"}}},
                          EmittedEvent{"*", "nim-status", {{"state", "ready"}, {"message", "Traducido ✓"}}}));
}

// What the user is shown as a failure is written to standard error as well, once; other
// statuses and translations are not.
TEST(ReportedErrors, StatusAndTooltipFailuresGoToStandardErrorOnce) {
  PointerMonitorApp app;
  app.windows["tooltip"] = std::make_shared<FakeWindow>("tooltip");
  const std::string long_text = "No se pudo registrar el atajo (¿lo usa otra app?): " + std::string(300, 'x');
  const struct {
    std::function<void()> show;
    std::string written;
  } cases[] = {
      {[&] { emit_status(app, "busy", "Traduciendo…"); }, ""},
      {[&] { emit_status(app, "ready", "Traducido ✓"); }, ""},
      {[&] { emit_status(app, "error", long_text); }, "nimbrel: " + long_text + "\n"},
      {[&] { show_tooltip(app, 10, 10, "Español", "hola"); }, ""},
      {[&] { show_tooltip(app, 10, 10, "error", "Error de red: x"); }, "nimbrel: Error de red: x\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    c.show();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.written);
  }
}

TEST(ShowTooltip, MovesBesideThePointerSendsToTheTooltipOnlyThenShowsWithoutFocus) {
  PointerMonitorApp app;
  auto tooltip = std::make_shared<FakeWindow>("tooltip");
  auto main = std::make_shared<FakeWindow>("main");
  app.windows["tooltip"] = tooltip;
  app.windows["main"] = main;
  tooltip->size = PhysicalSize{380, 120};
  app.point_monitor = Monitor{0, 0, 1920, 1080, 1.0};

  show_tooltip(app, 100.7, 200.2, "Español", "hola");
  EXPECT_THAT(tooltip->calls(), ElementsAre("outer_size", "set_position 114,218", "show"));
  EXPECT_THAT(app.emitted(), ElementsAre(EmittedEvent{"tooltip", "nim-tooltip", {{"lang", "Español"}, {"text", "hola"}}}));
  EXPECT_THAT(app.asked, ElementsAre(std::make_pair(100.7, 200.2)));
  EXPECT_THAT(main->calls(), IsEmpty());

  // Near the corner it stays on the monitor under the pointer.
  tooltip->clear_calls();
  show_tooltip(app, 1900, 1070, "error", "Error de red: x");
  EXPECT_THAT(tooltip->calls(), ElementsAre("outer_size", "set_position 1540,960", "show"));
}

TEST(ShowTooltip, FailuresDoNotStopTheLaterSteps) {
  PointerMonitorApp app;
  auto tooltip = std::make_shared<FakeWindow>("tooltip");
  app.windows["tooltip"] = tooltip;
  tooltip->op_result = err("refused");
  app.emit_result = err("refused");
  show_tooltip(app, -5.5, 10.9, "Español", "x");
  EXPECT_THAT(tooltip->calls(), ElementsAre("outer_size", "set_position 9,28", "show"));
  EXPECT_EQ(app.emitted().size(), 1u);
}

TEST(ShowTooltip, WithoutTheTooltipWindowNothingIsSentOrShown) {
  PointerMonitorApp app;
  auto main = std::make_shared<FakeWindow>("main");
  app.windows["main"] = main;
  show_tooltip(app, 10, 10, "Español", "hola");
  EXPECT_THAT(app.emitted(), IsEmpty());
  EXPECT_THAT(main->calls(), IsEmpty());
}

}  // namespace
}  // namespace nim
