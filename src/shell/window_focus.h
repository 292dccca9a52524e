#pragma once
// Which top-level window takes the keyboard's input.

#include <cstdint>

#include "common/result.h"

namespace nim {

// A top-level window of the desktop, as the windowing system names it; the same for the
// window's whole life.
using WindowId = std::uint64_t;

// May be called from any thread; each call asks the windowing system afresh.
class WindowFocus {
 public:
  virtual ~WindowFocus() = default;
  // The top-level window that key events go to now; an error when they go to none.
  virtual Result<WindowId> focused_window() = 0;
  // Whether the window still exists.
  virtual bool window_exists(WindowId window) = 0;
};

}  // namespace nim
