#pragma once
// The shell's windows as the core sees them. Positions and sizes are physical pixels
// unless named logical. Every operation may be called from any thread: a backend runs
// it on the event loop and, for a query, waits for the event loop's answer.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace nim {

struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Result<Monitor> current_monitor() = 0;  // failure or no monitor: an error
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<bool> is_visible() = 0;
  // The window's top-left corner; a window without one gives an error.
  virtual Result<PhysicalPosition> outer_position() { return err("no window position"); }
  virtual Status set_position(PhysicalPosition p) = 0;
  virtual Status set_logical_size(double width, double height) = 0;
  virtual Status show() = 0;
  // Shows the window once its next size has been set, so that it maps at that size and not
  // at the one it had before: the tooltip's page sizes its window for each new text. A
  // visible window stays as it is; a hide before the size comes cancels the show.
  virtual Status show_when_sized() { return show(); }
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
};

// Window events delivered to the window-event handler.
enum class WindowEventKind { CloseRequested, Focused, Unfocused, Other };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
  // Set for CloseRequested: keeps the window from closing.
  bool* prevent_close = nullptr;
};

}  // namespace nim
