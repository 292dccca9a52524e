#pragma once
// The setup hook (setup_app, in app/handlers.h) and the two tray handlers.

#include <string_view>

#include "shell/tray.h"

namespace nim {

class App;

inline constexpr const char* kTrayIconId = "nim-tray";

void on_tray_menu(App& app, const TrayMenuEvent& event);
void on_tray_icon(App& app, const TrayIconEvent& event);

// Told by the shell (setup_app registers it) when the page in window `label` starts
// listening to `event`. A hotkey registration failure of start-up is sent before any page
// listens, so it is sent again once the main page listens to "nim-status".
void on_page_listen(App& app, std::string_view label, std::string_view event);

}  // namespace nim
