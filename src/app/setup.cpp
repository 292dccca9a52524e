#include "app/setup.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/events.h"
#include "app/handlers.h"
#include "app/windows.h"
#include "hotkeys/hotkeys.h"
#include "settings/settings.h"
#include "shell/app.h"
#include "shell/context.h"

namespace nim {
namespace {

// Window styling on Windows: an acrylic backdrop with this tint, and rounded corners
// through the window manager's corner preference attribute.
struct Rgba8 {
  unsigned char r, g, b, a;
};
[[maybe_unused]] constexpr Rgba8 BACKDROP_TINT{240, 242, 250, 40};
[[maybe_unused]] constexpr int kCornerPreferenceAttribute = 33;
[[maybe_unused]] constexpr int kCornerPreferenceRound = 2;

enum class NativeHandleKind { Win32, Other };

// The windows of this build are GTK windows on X11: they never have a Win32 handle, so
// both styling steps below are skipped. The steps stay in place so that a Win32 shell
// only has to answer this query and supply the two calls.
NativeHandleKind native_handle_kind(Window&) { return NativeHandleKind::Other; }

void style_window(Window& window) {
  if (native_handle_kind(window) == NativeHandleKind::Win32) {
    // acrylic backdrop with BACKDROP_TINT (result ignored)
  }
  if (native_handle_kind(window) == NativeHandleKind::Win32) {
    // corner preference kCornerPreferenceAttribute = kCornerPreferenceRound (result ignored)
  }
}

[[noreturn]] void fatal_stop(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::exit(kFatalExit);
}

// The tray icon's tooltip names the write hotkey of start-up.
std::string tray_tooltip(std::string_view hotkey_write) {
  return "Nimbrel \u2014 " + std::string(hotkey_write);
}

// One whole argument, the program path included, is the switch.
bool started_hidden(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--hidden") return true;
  return false;
}

}  // namespace

Status setup_app(App& app) {
  const AppSettings settings = load_settings(app);

  // No page listens yet: the main page gets this when it subscribes.
  Status hotkeys = apply_hotkeys(app, settings.hotkey_write, settings.hotkey_read);
  if (!hotkeys) emit_status(app, "error", hotkeys.error());

  for (std::string_view label : kPageWindows)
    if (std::shared_ptr<Window> w = app.window(label)) style_window(*w);

  // The settings page follows the file, so that an edit there does not write back an old
  // copy over another program's change. Without a monitor the page shows what it read.
  if (std::optional<std::string> path = settings_path(app)) {
    if (Status watched = app.watch_file(*path, [&app] { send_stored_settings(app); }); !watched)
      report_error(watched.error());
  }

  Tray& tray = app.tray();
  std::vector<MenuItem> items;
  for (auto [id, label] : {std::pair{"open", "Ajustes"}, {"restart", "Reiniciar"}, {"quit", "Salir"}}) {
    Result<MenuItem> item = tray.create_menu_item(id, label, true, "");
    if (!item) return std::move(item).take_error();
    items.push_back(std::move(*item));
  }
  Result<Menu> menu = tray.create_menu(std::move(items));
  if (!menu) return std::move(menu).take_error();

  const std::optional<RgbaImage>& icon = app.context().default_window_icon;
  if (!icon) fatal_stop("no default window icon in the application context");
  TrayIconSpec spec;
  spec.id = kTrayIconId;
  spec.title = app.context().config ? app.context().config->product_name : "Nimbrel";
  spec.icon = *icon;
  spec.tooltip = tray_tooltip(settings.hotkey_write);
  spec.menu = std::move(*menu);
  spec.menu_on_left_click = false;
  spec.on_menu = [&app](const TrayMenuEvent& e) { on_tray_menu(app, e); };
  spec.on_icon = [&app](const TrayIconEvent& e) { on_tray_icon(app, e); };
  if (Status built = tray.build_tray_icon(spec); !built) return built;

  if (!started_hidden(app.args())) show_main_window(app);
  return ok();
}

void on_tray_menu(App& app, const TrayMenuEvent& event) {
  if (event.id == "open")
    show_main_window(app);
  else if (event.id == "restart")
    app.restart();
  else if (event.id == "quit")
    app.exit(0);
}

void on_tray_icon(App& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
      event.state == TrayIconEvent::State::Up)
    toggle_main_window(app);
}

}  // namespace nim
