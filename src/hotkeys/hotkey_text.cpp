/*
 * Turns hotkey text into a Shortcut and back again. parse_hotkey splits the text at each '+',
 * trims blanks and lower-cases each part, ORs the bits of the modifiers it names from kModifiers,
 * and hands the one remaining part to main_key, which gives the key code and an index. The
 * shortcut's id packs that index together with the modifier bits. render_shortcut walks kModifiers
 * in table order and uses key_text to turn the code back into a name, falling back to the raw
 * code.
 */
#include "hotkeys/hotkey_text.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace nim {
namespace {

struct ModifierName {
  std::string_view name;
  Modifier bit;
};
constexpr std::array<ModifierName, 4> kModifiers{{
    {"ctrl", kModControl},
    {"alt", kModAlt},
    {"shift", kModShift},
    {"super", kModSuper},
}};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A main key: its code and a small index that is unique among all keys (1-based).
struct MainKey {
  std::string code;
  std::uint32_t index = 0;
};

// The index ranges do not overlap: letters 1–26 (a→1, z→26), digits 27–36 (0→27), space 37, and
// f1–f24 38–61 (37+n). For example, "f12" gives n=12, code "F12" and index 49. "f0" fails the
// second-character test, and "f25" passes it but is refused by the n>24 check.
std::optional<MainKey> main_key(std::string_view part) {
  if (part.size() == 1 && part[0] >= 'a' && part[0] <= 'z')
    return MainKey{std::string("Key") + static_cast<char>(part[0] - 'a' + 'A'),
                   1u + static_cast<std::uint32_t>(part[0] - 'a')};
  if (part.size() == 1 && part[0] >= '0' && part[0] <= '9')
    return MainKey{std::string("Digit") + part[0], 27u + static_cast<std::uint32_t>(part[0] - '0')};
  if (part == "space") return MainKey{"Space", 37};
  if (part.size() >= 2 && part.size() <= 3 && part[0] == 'f' && part[1] >= '1' && part[1] <= '9') {
    unsigned n = static_cast<unsigned>(part[1] - '0');
    if (part.size() == 3) {
      if (part[2] < '0' || part[2] > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(part[2] - '0');
    }
    // The n<1 test can never hit, because part[1] is at least '1'; only the names "f25" to "f99"
    // reach this refusal.
    if (n < 1 || n > 24) return std::nullopt;
    return MainKey{"F" + std::to_string(n), 37u + n};
  }
  return std::nullopt;
}

std::optional<std::string> key_text(std::string_view code) {
  if (code.size() == 4 && code.substr(0, 3) == "Key" && code[3] >= 'A' && code[3] <= 'Z')
    return std::string(1, static_cast<char>(code[3] - 'A' + 'a'));
  if (code.size() == 6 && code.substr(0, 5) == "Digit" && code[5] >= '0' && code[5] <= '9')
    return std::string(1, code[5]);
  if (code == "Space") return std::string("space");
  // Any code that starts with 'F' and has at least two characters is taken as a function key, so
  // "F12" gives "f12".
  if (code.size() >= 2 && code[0] == 'F') return "f" + std::string(code.substr(1));
  return std::nullopt;
}

}  // namespace

Result<Shortcut> parse_hotkey(std::string_view text) {
  std::uint32_t modifiers = 0;
  std::optional<MainKey> key;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const bool last = plus == std::string_view::npos;
    const std::string part =
        lower_ascii(trim_blanks(text.substr(start, last ? std::string_view::npos : plus - start)));
    if (part.empty()) return err("empty part in hotkey");
    // Once a main key has been read, any further part is an error, so "t+ctrl" fails on "ctrl".
    if (key) return err("the main key must come last");

    bool is_modifier = false;
    // The loop does not break on a match; each part can match at most one entry because the four
    // names are distinct.
    for (const auto& m : kModifiers) {
      if (part != m.name) continue;
      if (modifiers & m.bit) return err("modifier named twice: " + part);
      modifiers |= m.bit;
      is_modifier = true;
    }
    if (!is_modifier) {
      key = main_key(part);
      if (!key) return err("unknown key: " + part);
    }
    if (last) break;
    start = plus + 1;
  }
  if (!key) return err("no main key");

  Shortcut s;
  s.modifiers = modifiers;
  s.code = std::move(key->code);
  // The id depends on both the main key and the exact set of modifiers.
  s.id = (key->index << 4) | modifiers;
  return s;
}

std::string render_shortcut(const Shortcut& s) {
  std::string out;
  for (const auto& m : kModifiers) {
    if (s.modifiers & m.bit) {
      out += m.name;
      out += '+';
    }
  }
  out += key_text(s.code).value_or(s.code);
  return out;
}

}  // namespace nim
