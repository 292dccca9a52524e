// The command bridge's arguments: any command name (one of the eight, or the input's first
// line when it names none) with any JSON argument value is answered exactly once, or not at
// all for an unknown name; a saved record is the one get_settings gives back.
#include <memory>
#include <string>

#include "support/fake_app.h"
#include "support/fake_shortcuts.h"
#include "support/fake_window.h"
#include "app/commands.h"
#include "fuzz_support.h"
#include "settings/settings.h"
#include "shell/autostart.h"

using namespace nim;

namespace {

class FuzzAutostart final : public Autostart {
 public:
  bool on = false;
  bool get() override { return on; }
  Status set(bool enabled) override {
    on = enabled;
    return ok();
  }
};

std::string shm_folder;

struct Desk {
  testing::FakeApp app;
  FuzzAutostart autostart;
  testing::FakeShortcutService shortcuts;
  Desk() {
    // On tmpfs the save's fsync costs nothing.
    if (std::filesystem::is_directory("/dev/shm")) {
      char tmpl[] = "/dev/shm/nimbrel-fuzz-XXXXXX";
      if (mkdtemp(tmpl)) {
        shm_folder = tmpl;
        app.config_folder = shm_folder + "/app.nimbrel";
        std::atexit([] {
          std::error_code ec;
          std::filesystem::remove_all(shm_folder, ec);
        });
      }
    }
    app.windows["main"] = std::make_shared<testing::FakeWindow>("main");
    app.windows["tooltip"] = std::make_shared<testing::FakeWindow>("tooltip");
    app.autostart_service = &autostart;
    app.shortcuts_service = &shortcuts;
  }
};

constexpr const char* kCommands[] = {"get_settings",  "save_settings", "apply_hotkeys", "get_autostart",
                                     "set_autostart", "hide_window",   "resize_tooltip", "hide_tooltip"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Desk* desk = new Desk();  // kept for the whole run; its folder is reused
  if (size == 0) return 0;
  const auto f = fuzz::fields(fuzz::as_text(data + 1, size - 1), 2);
  CommandCall call;
  const std::size_t pick = data[0] % 9;
  call.name = pick < 8 ? kCommands[pick] : std::string(f[0]);
  call.args = Json::parse(f[1], nullptr, false);
  if (call.args.is_discarded()) call.args = Json::object();
  call.bytes_payload = (data[0] & 0x80) != 0;
  call.window_label = (data[0] & 0x40) != 0 ? "tooltip" : "main";
  int answers = 0;
  bool answered_ok = false;
  call.respond = [&](Result<Json> r) {
    ++answers;
    answered_ok = r.ok();
    if (!r) NIM_FUZZ_CHECK(!r.error().empty());
  };
  const bool known = dispatch_command(desk->app, call);
  NIM_FUZZ_CHECK(known ? answers == 1 : answers == 0);
  if (known && answered_ok && call.name == "save_settings" && call.args.is_object()) {
    const auto saved = settings_from_value(call.args.value("newSettings", Json()));
    NIM_FUZZ_CHECK(saved.ok() && load_settings(desk->app) == *saved);
  }
  return 0;
}
