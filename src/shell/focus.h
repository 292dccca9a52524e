#pragma once
// What has the keyboard focus: the focused top-level window and, where the program that
// owns it answers on the accessibility bus, the focused object inside it.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace nim {

// The top-level window that holds the keyboard focus, by its WM_CLASS.
struct FocusedWindow {
  std::uint64_t id = 0;    // the program's own top-level window
  std::string instance;    // WM_CLASS, first part ("xterm", "gnome-terminal-server")
  std::string class_name;  // WM_CLASS, second part ("XTerm", "Gnome-terminal")
  std::uint32_t pid = 0;   // the process that says it owns the window; 0 when it does not say

  bool operator==(const FocusedWindow&) const = default;
};

// May be called from any thread.
class FocusService {
 public:
  virtual ~FocusService() = default;
  // A failure when no window has the focus or it cannot be told.
  virtual Result<FocusedWindow> focused_window() = 0;
};

// What the accessibility bus says of the focused object.
enum class FocusedObject {
  Unknown,       // no bus, no answer within the bound, or nothing known of that process
  EditableText,  // a text that can be edited (an entry, a text view, an editable page part)
  Other,         // a page body, a sheet's cell cursor, a button, a read-only text, ...
};

// May be called from any thread; never waits longer than `bound`.
class AccessibilityService {
 public:
  virtual ~AccessibilityService() = default;
  // The object that has the focus in the process `pid` (the focused window's).
  virtual FocusedObject focused_object(std::uint32_t pid, std::chrono::milliseconds bound) = 0;
};

}  // namespace nim
