#pragma once
// The setup hook (setup_app, in app/handlers.h) and the two tray handlers.

#include <string>
#include <string_view>
#include <vector>

#include "shell/tray.h"

namespace nim {

class App;

inline constexpr const char* kTrayIconId = "nim-tray";

// The tray icon's tooltip for the write hotkey of start-up.
std::string tray_tooltip(std::string_view hotkey_write);

// Whether one argument, the program path included, is exactly "--hidden".
bool started_hidden(const std::vector<std::string>& args);

void on_tray_menu(App& app, const TrayMenuEvent& event);
void on_tray_icon(App& app, const TrayIconEvent& event);

// Told by the shell (setup_app registers it) when the page in window `label` starts
// listening to `event`. A hotkey registration failure of start-up is sent before any page
// listens, so it is sent again once the main page listens to "nim-status".
void on_page_listen(App& app, std::string_view label, std::string_view event);

}  // namespace nim
