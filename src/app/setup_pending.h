#pragma once
// Operations of other modules that the setup hook uses; declared here until their own
// headers are merged.

#include <string_view>

namespace nim {

class App;

void emit_status(App& app, std::string_view state, std::string_view message);
void show_main_window(App& app);
void toggle_main_window(App& app);

}  // namespace nim
