/*
 * Gathers the configuration, embedded pages, default window icon and page permissions into one
 * AppContext value.
 */
#include "shell/context.h"

namespace nim {

AppContext build_app_context() {
  AppContext context;
  context.config = &app_config();
  context.assets = &embedded_assets();
  context.default_window_icon = embedded_default_window_icon();
  context.permissions = build_page_permissions();
  return context;
}

}  // namespace nim
