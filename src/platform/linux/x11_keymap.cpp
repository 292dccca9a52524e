/*
 * Finds X keycodes through XKB. Web-style key codes ("KeyQ", "Digit1", "Space", "F5") are turned
 * into the XKB key names of a US layout, and a name is looked up among the keyboard's keys. A
 * letter is looked up first in the active group, then optionally in the other groups, and finally
 * by the name of its US position. Each lookup fetches a fresh keyboard description, which
 * KeyboardPtr frees.
 */
#include "platform/linux/x11_keymap.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace nim::linux_backend {
namespace {

struct KeyboardFree {
  // True frees the whole description, including the components XkbGetMap and XkbGetNames filled
  // in.
  void operator()(XkbDescPtr xkb) const noexcept { XkbFreeKeyboard(xkb, 0, True); }
};
using KeyboardPtr = std::unique_ptr<XkbDescRec, KeyboardFree>;

// The group a key uses while `group` is the keyboard's: keys with fewer groups follow the
// key's out-of-range rule (wrap unless it says clamp or redirect). -1 for a key without any.
int key_group(XkbDescPtr xkb, int code, int group) {
  const int groups = XkbKeyNumGroups(xkb, code);
  if (groups == 0) return -1;
  if (group < groups) return group;
  const unsigned info = XkbKeyGroupInfo(xkb, code);
  // For example, a key with 2 groups while the keyboard is in group 3 wraps to 3 % 2 = 1, clamps
  // to 1, and a redirect to group 5 falls back to 0.
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange: return groups - 1;
    case XkbRedirectIntoRange: {
      const int g = XkbOutOfRangeGroupNumber(info);
      return g < groups ? g : 0;
    }
    default: return group % groups;
  }
}

// The key that types the letter, in either case, on one of its first two levels.
KeyCode typing_in_group(XkbDescPtr xkb, char letter, int group) {
  const KeySym lower = static_cast<KeySym>(letter);
  const KeySym upper = static_cast<KeySym>(letter - 'a' + 'A');
  for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
    const int g = key_group(xkb, code, group);
    if (g < 0) continue;
    // Only the base and shifted levels count, so a letter reachable only through a third level is
    // not found; a one-level key is checked once.
    const int width = std::min(2, static_cast<int>(XkbKeyGroupWidth(xkb, code, g)));
    for (int level = 0; level < width; ++level) {
      const KeySym sym = XkbKeySymEntry(xkb, code, level, g);
      if (sym == lower || sym == upper) return static_cast<KeyCode>(code);
    }
  }
  // 0 means no key; callers test it as false.
  return 0;
}

}  // namespace

std::optional<std::string> us_key_name(std::string_view code) {
  static constexpr std::string_view kRowD = "QWERTYUIOP";
  static constexpr std::string_view kRowC = "ASDFGHJKL";
  static constexpr std::string_view kRowB = "ZXCVBNM";
  // Pads to two digits: 7 gives "07" and 10 gives "10".
  auto two = [](unsigned n) { return std::string(1, char('0' + n / 10)) + char('0' + n % 10); };
  if (code.size() == 4 && code.substr(0, 3) == "Key") {
    const char c = code[3];
    // For example, "KeyE" is at index 2 of row D, so the result is "AD03".
    if (auto p = kRowD.find(c); p != std::string_view::npos) return "AD" + two(p + 1);
    if (auto p = kRowC.find(c); p != std::string_view::npos) return "AC" + two(p + 1);
    if (auto p = kRowB.find(c); p != std::string_view::npos) return "AB" + two(p + 1);
    return std::nullopt;
  }
  if (code.size() == 6 && code.substr(0, 5) == "Digit" && code[5] >= '0' && code[5] <= '9') {
    const unsigned d = static_cast<unsigned>(code[5] - '0');
    // The 0 key sits after 9, so "Digit0" gives "AE10" and "Digit1" gives "AE01".
    return "AE" + two(d == 0 ? 10 : d);
  }
  if (code == "Space") return std::string("SPCE");
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
    unsigned n = 0;
    for (char c : code.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    // Only F1 to F24 have names; "F0" and "F25" give nullopt.
    if (n >= 1 && n <= 24) return "FK" + two(n);
  }
  return std::nullopt;
}

KeyCode keycode_named(Display* dpy, std::string_view name) {
  const KeyboardPtr xkb(XkbGetMap(dpy, 0, XkbUseCoreKbd));
  if (!xkb || XkbGetNames(dpy, XkbKeyNamesMask, xkb.get()) != Success || !xkb->names || !xkb->names->keys) return 0;
  // A name longer than an XKB key name could never match.
  if (name.size() > XkbKeyNameLength) return 0;
  const std::string wanted(name);
  for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc)
    if (std::strncmp(xkb->names->keys[kc].name, wanted.c_str(), XkbKeyNameLength) == 0) return static_cast<KeyCode>(kc);
  return 0;
}

KeyCode letter_keycode(Display* dpy, char letter, bool other_groups) {
  if (letter < 'a' || letter > 'z') return 0;
  const KeyboardPtr xkb(XkbGetMap(dpy, XkbAllClientInfoMask, XkbUseCoreKbd));
  if (xkb) {
    XkbStateRec state{};
    // The state starts zeroed, so group 0 is searched first if nothing is filled in.
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    if (KeyCode code = typing_in_group(xkb.get(), letter, state.group)) return code;
    if (other_groups) {
      for (int g = 0; g < XkbNumKbdGroups; ++g) {
        if (g == state.group) continue;
        if (KeyCode code = typing_in_group(xkb.get(), letter, g)) return code;
      }
    }
  }
  // For example, 'a' gives "KeyA", then "AC01", and then the keycode at that position.
  const std::string code = std::string("Key") + static_cast<char>(letter - 'a' + 'A');
  const std::optional<std::string> name = us_key_name(code);
  return name ? keycode_named(dpy, *name) : 0;
}

}  // namespace nim::linux_backend
