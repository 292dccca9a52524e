// Simulated keys through the XTest extension, each simulator on its own X connection.
// A character goes out as the key that types it in the current keyboard group; a Latin
// letter that the group lacks goes out on the key at its US position; any other character
// that no key types is put on a spare key code for the simulator's lifetime.
// The first event of a simulator waits, with a bound, until the user has let go of every key
// that is not a modifier: while a hotkey's main key is down, the X server gives every key
// event to the hotkey's grab instead of the focused window.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <thread>
#include <vector>

#include "platform/linux/backends.h"
#include "platform/linux/x11.h"
#include "platform/linux/x11_error_sink.h"
#include "platform/linux/x11_keymap.h"

namespace nim::linux_backend {
namespace {

// After a key code was given a new symbol, the focused program reads the changed mapping
// when it handles the key; the old mapping goes back only after it has had time for that.
constexpr auto kRemapSettle = std::chrono::milliseconds(150);
// By then a hotkey still held has given the keyboard back.
constexpr auto kHeldKeyLimit = kHotkeyHoldLimit + std::chrono::milliseconds(500);
constexpr auto kHeldKeyPoll = std::chrono::milliseconds(10);

std::vector<KeySym> modifier_keysyms(Key::Kind k) {
  switch (k) {
    case Key::Kind::Alt: return {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R};
    case Key::Kind::Control: return {XK_Control_L, XK_Control_R};
    case Key::Kind::Shift: return {XK_Shift_L, XK_Shift_R};
    case Key::Kind::Super: return {XK_Super_L, XK_Super_R};
    case Key::Kind::Character: break;
  }
  return {};
}

KeySym character_keysym(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r': return XK_Return;
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    case 0x1B: return XK_Escape;
    default: break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;  // Latin-1 keysyms are the code points
  return 0x01000000 | c;
}

std::string code_point(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

class XTestKeyboard final : public KeyboardSimulator {
 public:
  explicit XTestKeyboard(DisplayPtr display) : display_(std::move(display)) {
    XDisplayKeycodes(dpy(), &min_code_, &max_code_);
  }

  ~XTestKeyboard() override {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) XTestFakeKeyEvent(dpy(), *it, False, CurrentTime);
    XSync(dpy(), False);
    if (!remapped_.empty()) {
      std::this_thread::sleep_for(kRemapSettle);
      for (const auto& [code, original] : remapped_) {
        XChangeKeyboardMapping(dpy(), code, static_cast<int>(original.size()), const_cast<KeySym*>(original.data()),
                               1);
      }
      XSync(dpy(), False);
    }
    stop_ignoring_x_errors_of(dpy());
  }

  nim::Status key(Key k, KeyDirection d) override {
    if (!waited_for_user_) wait_for_held_keys();
    if (k.kind != Key::Kind::Character) return modifier(k.kind, d);
    Result<Typing> t = typing(k.character);
    if (!t) return std::move(t).take_error();
    if (d != KeyDirection::Release) {
      if (t->shift && !send(shift_code_, true)) return failed();
      if (!send(t->code, true)) return failed();
    }
    if (d != KeyDirection::Press) {
      if (!send(t->code, false)) return failed();
      if (t->shift && !send(shift_code_, false)) return failed();
    }
    return ok();
  }

 private:
  struct Typing {
    KeyCode code;
    bool shift;  // the character is on the key's second level
  };

  void wait_for_held_keys() {
    waited_for_user_ = true;
    const auto until = std::chrono::steady_clock::now() + kHeldKeyLimit;
    while (user_holds_a_key() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kHeldKeyPoll);
  }

  // A key other than a modifier or lock is down (none of ours is yet).
  bool user_holds_a_key() {
    char keys[32];
    XQueryKeymap(dpy(), keys);
    for (int code = min_code_; code <= max_code_; ++code) {
      if (!(keys[code / 8] & (1 << (code % 8)))) continue;
      if (!IsModifierKey(XkbKeycodeToKeysym(dpy(), static_cast<KeyCode>(code), 0, 0))) return true;
    }
    return false;
  }

  static nim::Status failed() { return err(input_failure("the X server refused a key event")); }

  bool send(KeyCode code, bool press) {
    bool sent = XTestFakeKeyEvent(dpy(), code, press ? True : False, CurrentTime) != 0;
    XSync(dpy(), False);
    if (!sent) return false;
    if (press) {
      held_.push_back(code);
    } else if (auto it = std::find(held_.begin(), held_.end(), code); it != held_.end()) {
      held_.erase(it);
    }
    return true;
  }

  nim::Status modifier(Key::Kind kind, KeyDirection d) {
    const std::vector<KeySym> syms = modifier_keysyms(kind);
    if (d == KeyDirection::Release) {
      // Releases every key of this modifier that is down, ours or the user's.
      char keys[32];
      XQueryKeymap(dpy(), keys);
      for (int code = min_code_; code <= max_code_; ++code) {
        if (!(keys[code / 8] & (1 << (code % 8)))) continue;
        KeySym sym = XkbKeycodeToKeysym(dpy(), static_cast<KeyCode>(code), 0, 0);
        if (std::find(syms.begin(), syms.end(), sym) == syms.end()) continue;
        if (!send(static_cast<KeyCode>(code), false)) return failed();
      }
      return ok();
    }
    KeyCode code = 0;
    for (KeySym s : syms) {
      if ((code = XKeysymToKeycode(dpy(), s)) != 0) break;
    }
    if (code == 0) return err(input_failure("no key of the keyboard map is that modifier"));
    if (!send(code, true)) return failed();
    if (d == KeyDirection::Click && !send(code, false)) return failed();
    return ok();
  }

  Result<Typing> typing(char32_t c) {
    // The keys of the chords: a person's Ctrl+C is the key that types "c" in the active
    // group or, in a layout without Latin letters, the key at its US position. Programs take
    // a chord on a borrowed key code for no shortcut of theirs.
    if (c >= U'a' && c <= U'z') {
      if (KeyCode code = letter_keycode(dpy(), static_cast<char>(c), false)) return Typing{code, false};
    }
    const KeySym sym = character_keysym(c);
    if (auto it = on_spare_.find(sym); it != on_spare_.end()) return Typing{it->second, false};
    XkbStateRec state{};
    XkbGetState(dpy(), XkbUseCoreKbd, &state);
    for (int level = 0; level < 2; ++level) {
      for (int code = min_code_; code <= max_code_; ++code) {
        if (XkbKeycodeToKeysym(dpy(), static_cast<KeyCode>(code), state.group, level) != sym) continue;
        if (level == 1 && shift_code_ == 0) shift_code_ = XKeysymToKeycode(dpy(), XK_Shift_L);
        if (level == 1 && shift_code_ == 0) continue;
        return Typing{static_cast<KeyCode>(code), level == 1};
      }
    }
    // No key types it: borrow a key code that has no symbols.
    int per = 0;
    const XPtr<KeySym> map(
        XGetKeyboardMapping(dpy(), static_cast<KeyCode>(min_code_), max_code_ - min_code_ + 1, &per));
    if (!map) return err(input_failure("the keyboard map cannot be read"));
    int spare = 0;
    for (int code = max_code_; code >= min_code_ && spare == 0; --code) {
      const KeySym* row = map.get() + static_cast<std::size_t>(code - min_code_) * per;
      bool unused = std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; });
      bool borrowed = std::any_of(on_spare_.begin(), on_spare_.end(), [&](auto& e) { return e.second == code; });
      if (unused && !borrowed) spare = code;
    }
    if (spare == 0) return err(input_failure("no key types " + code_point(c) + " and no key code is free"));
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(dpy(), spare, 2, both, 1);
    XSync(dpy(), False);
    remapped_.emplace_back(static_cast<KeyCode>(spare), std::vector<KeySym>{NoSymbol, NoSymbol});
    on_spare_[sym] = static_cast<KeyCode>(spare);
    return Typing{static_cast<KeyCode>(spare), false};
  }

  Display* dpy() const { return display_.get(); }

  DisplayPtr display_;
  int min_code_ = 8, max_code_ = 255;
  KeyCode shift_code_ = 0;
  bool waited_for_user_ = false;
  std::vector<KeyCode> held_;  // pressed by us and not released, in order
  std::vector<std::pair<KeyCode, std::vector<KeySym>>> remapped_;
  std::map<KeySym, KeyCode> on_spare_;
};

class XTestKeyboardFactory final : public KeyboardFactory {
 public:
  Result<std::unique_ptr<KeyboardSimulator>> create() override {
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) return err(input_failure("cannot open the X display"));
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor))
      return err(input_failure("the X server has no XTest extension"));
    ignore_x_errors_of(display.get());
    return std::unique_ptr<KeyboardSimulator>(new XTestKeyboard(std::move(display)));
  }
};

}  // namespace

std::unique_ptr<KeyboardFactory> make_xtest_keyboard_factory() {
  install_x_error_sink();
  return std::make_unique<XTestKeyboardFactory>();
}

}  // namespace nim::linux_backend
