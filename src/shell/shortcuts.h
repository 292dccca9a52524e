#pragma once
// The global-shortcut service.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace nim {

enum Modifier : std::uint32_t {
  kModControl = 1u << 0,
  kModAlt = 1u << 1,
  kModShift = 1u << 2,
  kModSuper = 1u << 3,
};

// A parsed hotkey: a modifier set and one physical main key, named by its UI Events
// `code` ("KeyT", "Digit5", "F12", "Space"). Equal when modifiers and key are equal.
struct Shortcut {
  std::uint32_t modifiers = 0;
  std::string code;
  std::uint32_t id = 0;  // derived from modifiers and key

  bool operator==(const Shortcut& o) const {
    return modifiers == o.modifiers && code == o.code && id == o.id;
  }
};

enum class ShortcutState { Pressed, Released };

// Registration works on the main loop; a call from another thread is handed to it and
// waits for the result. Pressed and released events of registered shortcuts go to the
// handler given at creation, on the main loop; holding a combination gives one press.
class ShortcutService {
 public:
  virtual ~ShortcutService() = default;
  // A hotkey text ("ctrl+alt+t", see hotkeys/hotkey_text.h), or a failure.
  virtual Result<Shortcut> parse(std::string_view text) = 0;
  // Releases every shortcut this service registered.
  virtual Status unregister_all() = 0;
  // Fails with "HotKey already registered: " and the shortcut's canonical text when another
  // client (or this service) holds the combination; else with the system's own text.
  virtual Status register_shortcut(const Shortcut& s) = 0;
};

}  // namespace nim
