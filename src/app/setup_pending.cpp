// Stand-ins for operations of other modules, until those are merged: they do the least
// that lets the program start.
#include "app/setup_pending.h"

#include "shell/app.h"

namespace nim {

void emit_status(App& app, std::string_view state, std::string_view message) {
  (void)app.emit_all("nim-status", Json{{"state", std::string(state)}, {"message", std::string(message)}});
}

void show_main_window(App& app) {
  if (auto w = app.window("main")) {
    (void)w->show();
    (void)w->set_focus();
  }
}

void toggle_main_window(App& app) {
  auto w = app.window("main");
  if (!w) return;
  Result<bool> visible = w->is_visible();
  if (visible && *visible)
    (void)w->hide();
  else
    show_main_window(app);
}

}  // namespace nim
