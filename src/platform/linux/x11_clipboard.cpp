// Placeholder until the X11 clipboard backend lands.
#include "platform/linux/backends.h"

namespace nim::linux_backend {
namespace {
class NoClipboard final : public Clipboard {
 public:
  Result<std::string> read_text() override { return err("clipboard is not available"); }
  Status write_text(const std::string&) override { return err("clipboard is not available"); }
  Status clear() override { return ok(); }
};
}  // namespace
std::unique_ptr<Clipboard> make_x11_clipboard() { return std::make_unique<NoClipboard>(); }
}  // namespace nim::linux_backend
