#pragma once
// Factories of the Linux backends of the platform services. Each lives in its own file.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "shell/autostart.h"
#include "shell/clipboard.h"
#include "shell/focus.h"
#include "shell/http.h"
#include "shell/keyboard.h"
#include "shell/shortcuts.h"
#include "shell/tray.h"

namespace nim::linux_backend {

// While a hotkey's chord is held, the X server gives every key event to the hotkey's grab.
// Simulated keys wait for the chord to come up; one held longer than this gives the keyboard
// back to the focused window (and simulated keys stop waiting a little after that).
inline constexpr std::chrono::milliseconds kHotkeyHoldLimit{4000};

// Global hotkeys on X11. Pressed and released events are delivered on the GLib main
// loop of the default main context.
using ShortcutEventHandler = std::function<void(const Shortcut&, ShortcutState)>;
std::unique_ptr<ShortcutService> make_x11_shortcut_service(ShortcutEventHandler on_event);

// The focused top-level window by its WM_CLASS, on an X connection of its own.
std::unique_ptr<FocusService> make_x11_focus_service();

// The focused object as the accessibility bus (AT-SPI) tells it, followed on a thread of its own.
std::unique_ptr<AccessibilityService> make_atspi_accessibility();

// XTest keystrokes.
std::unique_ptr<KeyboardFactory> make_xtest_keyboard_factory();

// The X11 CLIPBOARD selection. Once stop is requested on `ending`, a wait for another
// program's answer ends at once with a failure.
std::unique_ptr<Clipboard> make_x11_clipboard(std::stop_token ending = {});

// libcurl HTTPS client. A request under way when stop is requested on `stop` ends at once
// with a failure.
std::unique_ptr<HttpClientFactory> make_curl_http_factory(std::stop_token stop = {});

// XDG autostart entry for the program at `program_path`; when the path could not be read,
// turning autostart on fails with that error.
std::unique_ptr<Autostart> make_xdg_autostart(Result<std::string> program_path);

// StatusNotifierItem tray over D-Bus; menu and icon events go to the handlers on the main loop.
using TrayMenuHandler = std::function<void(const TrayMenuEvent&)>;
using TrayIconHandler = std::function<void(const TrayIconEvent&)>;
std::unique_ptr<Tray> make_sni_tray(TrayMenuHandler on_menu, TrayIconHandler on_icon);

}  // namespace nim::linux_backend
