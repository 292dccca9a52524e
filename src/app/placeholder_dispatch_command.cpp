// Placeholder until the command bridge lands: knows no command.
#include "app/handlers.h"

namespace nim {
bool dispatch_command(App&, CommandCall&) { return false; }
}  // namespace nim
