#pragma once
// The application context: built once on the start-up thread and handed to the shell.

#include <optional>

#include "config/app_config.h"
#include "shell/assets.h"
#include "shell/image.h"
#include "shell/permissions.h"

namespace nim {

struct AppContext {
  const AppConfig* config = nullptr;
  std::optional<RgbaImage> default_window_icon;
  const AssetSet* assets = nullptr;  // the embedded pages
  PagePermissions permissions;
};

// Builds the context from the built-in configuration, the embedded pages and icons.
AppContext build_app_context();

}  // namespace nim
