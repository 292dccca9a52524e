// Placeholder until the XTest backend lands.
#include "platform/linux/backends.h"

namespace nim::linux_backend {
namespace {
class NoKeyboard final : public KeyboardFactory {
 public:
  Result<std::unique_ptr<KeyboardSimulator>> create() override { return err("keyboard simulation is not available"); }
};
}  // namespace
std::unique_ptr<KeyboardFactory> make_xtest_keyboard_factory() { return std::make_unique<NoKeyboard>(); }
}  // namespace nim::linux_backend
