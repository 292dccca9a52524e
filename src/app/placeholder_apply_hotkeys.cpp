// Stands in for the hotkey module's apply_hotkeys until it is linked in; the real one
// replaces this weak definition.
#include "app/commands.h"

namespace nim {
__attribute__((weak)) Status apply_hotkeys(App&, std::string_view, std::string_view) {
  return err("hotkeys are not available");
}
}  // namespace nim
