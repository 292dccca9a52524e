#pragma once
// What has the keyboard focus: the focused top-level window.

#include <cstdint>
#include <string>

#include "common/result.h"

namespace nim {

// The top-level window that holds the keyboard focus, by its WM_CLASS.
struct FocusedWindow {
  std::uint64_t id = 0;    // the program's own top-level window
  std::string instance;    // WM_CLASS, first part ("xterm", "gnome-terminal-server")
  std::string class_name;  // WM_CLASS, second part ("XTerm", "Gnome-terminal")

  bool operator==(const FocusedWindow&) const = default;
};

// May be called from any thread.
class FocusService {
 public:
  virtual ~FocusService() = default;
  // A failure when no window has the focus or it cannot be told.
  virtual Result<FocusedWindow> focused_window() = 0;
};

}  // namespace nim
