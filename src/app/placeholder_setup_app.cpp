// Placeholder until the setup hook lands: shows the settings window unless "--hidden".
#include "app/handlers.h"
#include "shell/app.h"

namespace nim {
Status setup_app(App& app) {
  for (const auto& a : app.args())
    if (a == "--hidden") return ok();
  if (auto w = app.window("main")) {
    (void)w->show();
    (void)w->set_focus();
  }
  return ok();
}
}  // namespace nim
