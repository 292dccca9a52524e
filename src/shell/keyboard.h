#pragma once
// Simulated keyboard input.

#include <memory>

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

enum class KeyDirection { Press, Release, Click };

// Tracks the keys it pressed and has not released, and releases them when destroyed.
class KeyboardSimulator {
 public:
  virtual ~KeyboardSimulator() = default;
  // A character is sent as the key that types it in the current keyboard layout.
  virtual Status key(Key k, KeyDirection d) = 0;
};

class KeyboardFactory {
 public:
  virtual ~KeyboardFactory() = default;
  virtual Result<std::unique_ptr<KeyboardSimulator>> create() = 0;
};

}  // namespace nim
