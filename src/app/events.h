#pragma once
// The two events to the pages: "nim-status" to every window, "nim-tooltip" to the tooltip.

#include <array>
#include <string>
#include <string_view>

#include "common/json_text.h"

namespace nim {

class App;

inline constexpr std::string_view kStatusEvent = "nim-status";
inline constexpr std::string_view kTooltipEvent = "nim-tooltip";
// The windows whose pages the events are for.
inline constexpr std::array<std::string_view, 2> kPageWindows = {"main", "tooltip"};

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

// Sends "nim-status" to the page of every window; a page that does not listen yet gets the
// last one when it does. Failures are dropped.
void emit_status(App& app, std::string_view state, std::string_view message);

// Moves the tooltip beside the pointer (physical x, y), sends it "nim-tooltip" and shows it
// without giving it the focus. The window is shown only once its page has the text: when
// the page does not listen yet, the show waits with the event until it does, so an empty
// tooltip with no hide timer is never left on screen. Does nothing when there is no
// tooltip window.
void show_tooltip(App& app, double x, double y, std::string_view lang, std::string_view text);

}  // namespace nim
