#pragma once
// The application context: built once on the start-up thread and handed to the shell.

#include <optional>

#include "config/app_config.h"
#include "shell/image.h"

namespace nim {

struct AppContext {
  const AppConfig* config = nullptr;
  std::optional<RgbaImage> default_window_icon;
};

// Builds the context from the built-in configuration, the embedded pages and icons.
AppContext build_app_context();

}  // namespace nim
