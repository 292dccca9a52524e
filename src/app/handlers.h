#pragma once
// The program's handlers that start-up installs into the shell.

#include "shell/shell.h"

namespace nim {

bool dispatch_command(App& app, CommandCall& call);
Status setup_app(App& app);
void on_window_event(App& app, Window& window, const WindowEvent& event);
void on_shortcut(App& app, const Shortcut& shortcut, ShortcutState state);

}  // namespace nim
