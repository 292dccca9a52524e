#pragma once
// Simulated keyboard input.

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace nim {

struct Key {
  enum class Kind { Alt, Control, Shift, Super, Character } kind = Kind::Character;
  char32_t character = 0;  // for Kind::Character

  static Key alt() { return {Kind::Alt, 0}; }
  static Key control() { return {Kind::Control, 0}; }
  static Key shift() { return {Kind::Shift, 0}; }
  static Key super() { return {Kind::Super, 0}; }
  static Key chr(char32_t c) { return {Kind::Character, c}; }
  bool operator==(const Key&) const = default;
};

enum class KeyDirection { Press, Release, Click };  // Click: press, then release

// The failure text of input the system did not take, with the backend's reason.
inline std::string input_failure(std::string_view reason) {
  return "simulating input failed: (" + std::string(reason) + ")";
}

// Tracks the keys it pressed and has not released, and releases them when destroyed.
// One simulator is used by one thread at a time.
class KeyboardSimulator {
 public:
  virtual ~KeyboardSimulator() = default;
  // The event has reached the system when this returns. A character is sent as the key
  // that types it in the current keyboard layout, so that with Control held the focused
  // program sees its shortcut; a Latin letter that the layout's active group lacks is sent
  // as the key at its US position, as a physical keyboard sends it. A release of a modifier that this simulator did not press
  // releases that modifier wherever it is held (left or right key), and is no error when
  // it is not held at all.
  virtual Status key(Key k, KeyDirection d) = 0;
};

class KeyboardFactory {
 public:
  virtual ~KeyboardFactory() = default;
  // May be called from any thread.
  virtual Result<std::unique_ptr<KeyboardSimulator>> create() = 0;
};

}  // namespace nim
