// Placeholder until hotkey dispatch lands.
#include "app/handlers.h"

namespace nim {
void on_shortcut(App&, const Shortcut&, ShortcutState) {}
}  // namespace nim
