#pragma once
// The program's own page commands: get_settings, save_settings, apply_hotkeys,
// get_autostart, set_autostart, hide_window, resize_tooltip, hide_tooltip.

#include <string_view>

#include "common/result.h"
#include "shell/shell.h"

namespace nim {

inline constexpr double kTooltipWidth = 380;
inline constexpr double kTooltipMinHeight = 48;
inline constexpr double kTooltipMaxHeight = 420;

// Answers a known command through call.respond before it returns and gives true; gives
// false, answering nothing, for any other name.
bool dispatch_command(App& app, CommandCall& call);

// The command whose answer the main page needs before it can draw anything: the shell
// hands it to the pages at document start.
inline constexpr std::string_view kPageStartCall = "get_settings";

}  // namespace nim
