#pragma once
// The setup hook (setup_app, in app/handlers.h) and the two tray handlers.

#include "shell/tray.h"

namespace nim {

class App;

inline constexpr const char* kTrayIconId = "nim-tray";

void on_tray_menu(App& app, const TrayMenuEvent& event);
void on_tray_icon(App& app, const TrayIconEvent& event);

}  // namespace nim
