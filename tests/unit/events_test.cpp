// "nim-status" and "nim-tooltip": payloads, receivers, the tooltip's move and show, and the
// events held back for a page that does not listen yet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "app/events.h"
#include "support/event_log.h"
#include "support/fake_app.h"
#include "support/fake_window.h"

namespace nim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::EmittedEvent;
using testing::EventLog;
using testing::FakeApp;
using testing::FakeWindow;

void pages_listen(App& app) {
  app.page_events().listened(app, "main", "nim-status");
  app.page_events().listened(app, "tooltip", "nim-tooltip");
}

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

TEST(EmitStatus, GoesToEachPageInOrderAndFailuresAreDropped) {
  FakeApp app;
  app.page_events().listened(app, "main", "nim-status");
  emit_status(app, "busy", "Capturando texto…");
  emit_status(app, "busy", "Traduciendo…");
  app.emit_result = err("delivery failed");
  emit_status(app, "ready", "Traducido ✓");
  EXPECT_THAT(app.emitted(),
              ElementsAre(EmittedEvent{"main", "nim-status", {{"state", "busy"}, {"message", "Capturando texto…"}}},
                          EmittedEvent{"main", "nim-status", {{"state", "busy"}, {"message", "Traduciendo…"}}},
                          EmittedEvent{"main", "nim-status", {{"state", "ready"}, {"message", "Traducido ✓"}}}));

  // The tooltip page was not listening: it gets the last status once it does.
  app.page_events().listened(app, "tooltip", "nim-status");
  EXPECT_EQ(app.emitted().back(),
            (EmittedEvent{"tooltip", "nim-status", {{"state", "ready"}, {"message", "Traducido ✓"}}}));
  EXPECT_EQ(app.emitted().size(), 4u);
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
  pages_listen(app);

  show_tooltip(app, 100.7, 200.2, "Español", "hola");
  EXPECT_THAT(tooltip->calls(), ElementsAre("outer_size", "set_position 114,218", "show_when_sized"));
  EXPECT_THAT(app.emitted(), ElementsAre(EmittedEvent{"tooltip", "nim-tooltip", {{"lang", "Español"}, {"text", "hola"}}}));
  EXPECT_THAT(app.asked, ElementsAre(std::make_pair(100.7, 200.2)));
  EXPECT_THAT(main->calls(), IsEmpty());

  // Near the corner it stays on the monitor under the pointer.
  tooltip->clear_calls();
  show_tooltip(app, 1900, 1070, "error", "Error de red: x");
  EXPECT_THAT(tooltip->calls(), ElementsAre("outer_size", "set_position 1540,960", "show_when_sized"));
}

TEST(ShowTooltip, FailuresDoNotStopTheLaterSteps) {
  PointerMonitorApp app;
  auto tooltip = std::make_shared<FakeWindow>("tooltip");
  app.windows["tooltip"] = tooltip;
  tooltip->op_result = err("refused");
  app.emit_result = err("refused");
  pages_listen(app);
  show_tooltip(app, -5.5, 10.9, "Español", "x");
  EXPECT_THAT(tooltip->calls(), ElementsAre("outer_size", "set_position 9,28", "show_when_sized"));
  EXPECT_EQ(app.emitted().size(), 1u);
}

TEST(ShowTooltip, WithoutTheTooltipWindowNothingIsSentOrShown) {
  PointerMonitorApp app;
  auto main = std::make_shared<FakeWindow>("main");
  app.windows["main"] = main;
  pages_listen(app);
  show_tooltip(app, 10, 10, "Español", "hola");
  EXPECT_THAT(app.emitted(), IsEmpty());
  EXPECT_THAT(main->calls(), IsEmpty());
}

// A window that notes in the shared log when it is shown.
class LoggedWindow final : public FakeWindow {
 public:
  LoggedWindow(std::string label, EventLog& log) : FakeWindow(std::move(label)), log_(log) {}
  Status show() override {
    log_.add(label() + " show");
    return FakeWindow::show();
  }
  // Asked for before the text goes out; the window maps once its page has sized it.
  Status show_when_sized() override {
    log_.add(label() + " show when sized");
    return FakeWindow::show_when_sized();
  }

 private:
  EventLog& log_;
};

// The application with its events in the same log as the window's shows.
class LoggedApp final : public FakeApp {
 public:
  explicit LoggedApp(EventLog& log, std::chrono::microseconds delivery = {}) : log_(log), delivery_(delivery) {}
  Status emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    // A delivery takes a while, as the hop to the shell's event loop does.
    std::this_thread::sleep_for(delivery_);
    log_.add(std::string(label) + " " + std::string(event) + " " + payload.value("text", payload.value("message", "")));
    return FakeApp::emit_to(label, event, payload);
  }

 private:
  EventLog& log_;
  std::chrono::microseconds delivery_;
};

// A press made before the tooltip page listens: the window stays hidden with the text kept,
// and comes up only after the page has been given the text.
TEST(ShowTooltip, BeforeItsPageListensTheShowWaitsForTheText) {
  EventLog log;
  LoggedApp app(log);
  auto tooltip = std::make_shared<LoggedWindow>("tooltip", log);
  app.windows["tooltip"] = tooltip;
  app.page_events().listened(app, "tooltip", "nim-status");  // another event does not count

  show_tooltip(app, 10, 20, "Español", "primero");
  show_tooltip(app, 30, 40, "Español", "segundo");
  EXPECT_THAT(tooltip->calls(), ElementsAre("outer_size", "set_position 24,38", "show_when_sized", "outer_size",
                                            "set_position 44,58", "show_when_sized"));
  EXPECT_THAT(log.entries(), ElementsAre("tooltip show when sized", "tooltip show when sized"));

  app.page_events().listened(app, "tooltip", "nim-tooltip");
  EXPECT_THAT(log.entries(),
              ElementsAre("tooltip show when sized", "tooltip show when sized", "tooltip nim-tooltip segundo"));

  // From now on each text goes out at once.
  show_tooltip(app, 30, 40, "Español", "tercero");
  EXPECT_THAT(log.entries(), ElementsAre("tooltip show when sized", "tooltip show when sized",
                                         "tooltip nim-tooltip segundo", "tooltip show when sized",
                                         "tooltip nim-tooltip tercero"));
}

TEST(PageEvents, KeptPerPageAndEventAndDeliveredOnce) {
  FakeApp app;
  PageEvents& events = app.page_events();
  int shown = 0;
  (void)events.send(app, "tooltip", "nim-tooltip", Json{{"text", "a"}}, [&] { ++shown; });
  (void)events.send(app, "main", "nim-status", Json{{"message", "b"}});

  events.listened(app, "main", "nim-tooltip");
  events.listened(app, "tooltip", "nim-status");
  EXPECT_THAT(app.emitted(), IsEmpty());
  EXPECT_EQ(shown, 0);

  events.listened(app, "tooltip", "nim-tooltip");
  events.listened(app, "tooltip", "nim-tooltip");
  events.listened(app, "main", "nim-status");
  EXPECT_THAT(app.emitted(), ElementsAre(EmittedEvent{"tooltip", "nim-tooltip", {{"text", "a"}}},
                                         EmittedEvent{"main", "nim-status", {{"message", "b"}}}));
  EXPECT_EQ(shown, 1);
}

TEST(PageEvents, AReplacedPageGetsWhatWasSentUntilItListensAgain) {
  FakeApp app;
  PageEvents& events = app.page_events();
  events.listened(app, "main", "nim-status");
  (void)events.send(app, "main", "nim-status", Json{{"message", "1"}});
  events.page_replaced("main");
  (void)events.send(app, "main", "nim-status", Json{{"message", "2"}});
  (void)events.send(app, "main", "nim-status", Json{{"message", "3"}});
  EXPECT_EQ(app.emitted().size(), 1u);

  events.listened(app, "main", "nim-status");
  EXPECT_THAT(app.emitted(), ElementsAre(EmittedEvent{"main", "nim-status", {{"message", "1"}}},
                                         EmittedEvent{"main", "nim-status", {{"message", "3"}}}));
}

// The status line after its page was loaded again (its web process died): the last status
// comes back; a newer one sent meanwhile takes its place; a tooltip's text does not.
TEST(PageEvents, AReloadedPageGetsTheLastLastingEventAgain) {
  FakeApp app;
  PageEvents& events = app.page_events();
  events.listened(app, "main", "nim-status");
  events.listened(app, "tooltip", "nim-tooltip");
  (void)events.send_lasting(app, "main", "nim-status", Json{{"message", "1"}});
  (void)events.send_lasting(app, "main", "nim-status", Json{{"message", "2"}});
  (void)events.send(app, "tooltip", "nim-tooltip", Json{{"text", "t"}});
  events.page_replaced("main");
  events.page_replaced("tooltip");
  events.listened(app, "main", "nim-status");
  events.listened(app, "tooltip", "nim-tooltip");
  events.page_replaced("main");
  (void)events.send_lasting(app, "main", "nim-status", Json{{"message", "3"}});
  events.listened(app, "main", "nim-status");
  EXPECT_THAT(app.emitted(), ElementsAre(EmittedEvent{"main", "nim-status", {{"message", "1"}}},
                                         EmittedEvent{"main", "nim-status", {{"message", "2"}}},
                                         EmittedEvent{"tooltip", "nim-tooltip", {{"text", "t"}}},
                                         EmittedEvent{"main", "nim-status", {{"message", "2"}}},
                                         EmittedEvent{"main", "nim-status", {{"message", "3"}}}));
}

// A flow sends while the page's subscription arrives on another thread: the page gets the
// events in the order sent, none twice, the last one for sure, each followed by its own
// waiting work.
TEST(PageEvents, SendingWhileThePageStartsListeningKeepsOrderAndLosesNothingAtTheEnd) {
  for (int round = 0; round < 20; ++round) {
    EventLog log;
    LoggedApp app(log, std::chrono::microseconds(50));
    constexpr int kSends = 200;
    std::atomic<int> sent{0};
    std::thread flow([&] {
      for (int i = 1; i <= kSends; ++i) {
        const std::string n = std::to_string(i);
        (void)app.page_events().send(app, "tooltip", "nim-tooltip", Json{{"text", n}}, [&log, n] { log.add("then " + n); });
        ++sent;
      }
    });
    // The subscription arrives in the middle of the flow's sends.
    while (sent < 20 + round) std::this_thread::yield();
    app.page_events().listened(app, "tooltip", "nim-tooltip");
    flow.join();

    const std::vector<std::string> entries = log.entries();
    ASSERT_FALSE(entries.empty());
    ASSERT_EQ(entries.size() % 2, 0u);
    int last = 0;
    for (std::size_t i = 0; i < entries.size(); i += 2) {
      const std::string n = entries[i].substr(entries[i].rfind(' ') + 1);
      ASSERT_EQ(entries[i], "tooltip nim-tooltip " + n);
      ASSERT_EQ(entries[i + 1], "then " + n);
      ASSERT_GT(std::stoi(n), last) << "round " << round;
      last = std::stoi(n);
    }
    ASSERT_EQ(last, kSends) << "round " << round;
  }
}

}  // namespace
}  // namespace nim
