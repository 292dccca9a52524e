#include "app/events.h"

#include <cstdio>
#include <optional>

#include "app/windows.h"
#include "settings/settings.h"
#include "shell/app.h"

namespace nim {

Json to_json(const StatusPayload& p) {
  Json j = Json::object();
  j["state"] = p.state;
  j["message"] = p.message;
  return j;
}

Json to_json(const TooltipPayload& p) {
  Json j = Json::object();
  j["lang"] = p.lang;
  j["text"] = p.text;
  return j;
}

void report_error(std::string_view text) {
  std::fprintf(stderr, "nimbrel: %.*s\n", static_cast<int>(text.size()), text.data());
}

void emit_status(App& app, std::string_view state, std::string_view message) {
  if (state == "error") report_error(message);
  const Json payload = to_json(StatusPayload{std::string(state), std::string(message)});
  for (std::string_view label : kPageWindows) (void)app.page_events().send_lasting(app, label, kStatusEvent, payload);
}

void send_stored_settings(App& app) {
  (void)app.page_events().send(app, kMainWindow, kSettingsEvent, Json::parse(settings_to_json(load_settings(app))));
}

void show_tooltip(App& app, double x, double y, std::string_view lang, std::string_view text) {
  std::shared_ptr<Window> tooltip = app.window(kTooltipWindow);
  if (!tooltip) return;

  std::optional<Monitor> monitor;
  if (Result<Monitor> m = app.monitor_from_point(x, y)) monitor = *m;
  std::optional<PhysicalSize> size;
  if (Result<PhysicalSize> s = tooltip->outer_size()) size = *s;
  (void)tooltip->set_position(tooltip_position(x, y, monitor, size));

  if (lang == "error") report_error(text);
  // The window maps at the next size its page sets, which the page does once it has the
  // text: never at the size of the text before, and not before the page listens (the event
  // waits for it). Asked for before the event goes out, so that the page's answer cannot
  // come first.
  (void)tooltip->show_when_sized();
  (void)app.page_events().send(app, kTooltipWindow, kTooltipEvent,
                               to_json(TooltipPayload{std::string(lang), std::string(text)}));
}

}  // namespace nim
