#pragma once
// Keys by what they type in the keyboard's layout, and by their position.

#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/x11.h"

namespace nim::linux_backend {

// The XKB name of the key at the position that a UI Events code names on a US keyboard
// ("KeyT" is <AD05>, "Digit1" <AE01>, "F5" <FK05>, "Space" <SPCE>).
std::optional<std::string> us_key_name(std::string_view code);

// The keycode of the key with that XKB name; 0 when the keyboard has none.
KeyCode keycode_named(Display* dpy, std::string_view name);

// The keycode of the key that types the lower-case Latin letter in the keyboard's active
// group; failing that, where `other_groups`, the key that types it in another group; only
// where no such group has it, the key at the letter's US position (what a physical keyboard
// sends in a layout without Latin letters). 0 when there is none of these.
KeyCode letter_keycode(Display* dpy, char letter, bool other_groups);

}  // namespace nim::linux_backend
