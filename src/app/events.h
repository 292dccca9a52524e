#pragma once
// The two events to the pages: "nim-status" to every window, "nim-tooltip" to the tooltip.

#include <array>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "config/app_config.h"

namespace nim {

class App;

inline constexpr std::string_view kStatusEvent = "nim-status";
inline constexpr std::string_view kTooltipEvent = "nim-tooltip";
// To the settings page: the settings as the file holds them now, after another program
// (or this one) changed the file.
inline constexpr std::string_view kSettingsEvent = "nim-settings";
// The windows whose pages the events are for.
inline constexpr std::array<std::string_view, 2> kPageWindows = {kMainWindow, kTooltipWindow};

struct StatusPayload {
  std::string state;  // "busy", "ready", "error"
  std::string message;
};

struct TooltipPayload {
  std::string lang;  // the read language, or "error" when `text` is a failure text
  std::string text;
};

// JSON objects with their members sorted by key: {"message","state"} and {"lang","text"}.
Json to_json(const StatusPayload& p);
Json to_json(const TooltipPayload& p);

// Writes a failure text that the user is shown to standard error as well, one line, so that
// a text cut short on screen or gone with the tooltip can still be read whole.
void report_error(std::string_view text);

// Sends "nim-status" to the page of every window; a page that does not listen yet gets the
// last one when it does. Failures are dropped. An "error" is also reported.
void emit_status(App& app, std::string_view state, std::string_view message);

// Sends "nim-settings" with the settings loaded afresh to the settings page; a page that does
// not listen yet gets the last one when it does.
void send_stored_settings(App& app);

// Moves the tooltip beside the pointer (physical x, y), sends it "nim-tooltip" and shows it
// without giving it the focus once its page has the text and has sized the window for it:
// when the page does not listen yet, the event waits until it does, and the window with it,
// so an empty or stale tooltip is never shown. Does nothing when there is no tooltip window.
// An "error" text is also reported.
void show_tooltip(App& app, double x, double y, std::string_view lang, std::string_view text);

}  // namespace nim
