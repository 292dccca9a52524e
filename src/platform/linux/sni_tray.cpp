// Placeholder until the StatusNotifierItem tray lands.
#include "platform/linux/backends.h"

namespace nim::linux_backend {
namespace {
class NoTray final : public Tray {
 public:
  Result<MenuItem> create_menu_item(const std::string& id, const std::string& label, bool enabled,
                                    const std::string& accelerator) override {
    return MenuItem{id, label, enabled, accelerator};
  }
  Result<Menu> create_menu(std::vector<MenuItem> items) override { return Menu{std::move(items)}; }
  Status build_tray_icon(const TrayIconSpec&) override { return ok(); }
};
}  // namespace
std::unique_ptr<Tray> make_sni_tray(TrayMenuHandler, TrayIconHandler) { return std::make_unique<NoTray>(); }
}  // namespace nim::linux_backend
