#pragma once
// Hotkey texts ("ctrl+alt+t") and the shortcuts they name.

#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/shortcuts.h"

namespace nim {

// Parts joined by "+", case-insensitive, blanks around a part ignored: any of the
// modifiers "ctrl", "alt", "shift", "super" in any order, each at most once, then exactly
// one main key: a letter, a digit, "f1" to "f24" or "space". The main key becomes its
// physical key code ("KeyT", "Digit5", "F12", "Space").
Result<Shortcut> parse_hotkey(std::string_view text);

// The shortcut written back as a hotkey text in canonical form: modifiers in the order
// ctrl, alt, shift, super, then the main key ("ctrl+alt+t").
std::string render_shortcut(const Shortcut& s);

}  // namespace nim
