// Placeholder until the X11 hotkey backend lands: parses nothing, registers nothing.
#include "platform/linux/backends.h"

namespace nim::linux_backend {
namespace {
class NoShortcuts final : public ShortcutService {
 public:
  Result<Shortcut> parse(std::string_view) override { return err("hotkeys are not available"); }
  Status unregister_all() override { return ok(); }
  Status register_shortcut(const Shortcut&) override { return err("hotkeys are not available"); }
};
}  // namespace
std::unique_ptr<ShortcutService> make_x11_shortcut_service(ShortcutEventHandler) {
  return std::make_unique<NoShortcuts>();
}
}  // namespace nim::linux_backend
