// Placeholder until the XDG autostart backend lands.
#include "platform/linux/backends.h"

namespace nim::linux_backend {
namespace {
class NoAutostart final : public Autostart {
 public:
  bool get() override { return false; }
  Status set(bool) override { return err("autostart is not available"); }
};
}  // namespace
std::unique_ptr<Autostart> make_xdg_autostart(std::string) { return std::make_unique<NoAutostart>(); }
}  // namespace nim::linux_backend
