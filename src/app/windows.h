#pragma once
// The two windows: the settings window at the bottom-right corner of its monitor, the
// tooltip beside the pointer, and what window events do. Positions are physical pixels.

#include <cstdint>
#include <optional>

#include "shell/window.h"

namespace nim {

class App;

inline constexpr double EDGE_MARGIN = 12.0;    // logical pixels right of and below "main"
inline constexpr double BOTTOM_MARGIN = 52.0;  // logical pixels below "main", on top of EDGE_MARGIN
inline constexpr PhysicalPosition TOOLTIP_OFFSET{14, 18};  // physical, pointer to tooltip corner

// Truncated toward zero, saturated at the 32-bit limits, 0 for not-a-number.
std::int32_t saturating_i32(double v);

// Where "main" goes on `monitor`: its right edge EDGE_MARGIN × scale left of the monitor's,
// its bottom edge (EDGE_MARGIN + BOTTOM_MARGIN) × scale above the monitor's, each margin
// scaled and truncated on its own; kept on the monitor's own top-left corner at the least.
// None when the sums leave the 32-bit range.
std::optional<PhysicalPosition> main_window_position(const Monitor& monitor, PhysicalSize window);

// Where the tooltip goes for the pointer at (x, y): the pointer plus TOOLTIP_OFFSET, moved
// back inside `monitor` (the one under the pointer) when it would reach past its right or
// bottom edge; not moved back without a monitor or a size.
PhysicalPosition tooltip_position(double x, double y, const std::optional<Monitor>& monitor,
                                  const std::optional<PhysicalSize>& tooltip);

// After the tooltip was resized to `size`: where it must go so that it stays inside
// `monitor`; none when it is inside already.
std::optional<PhysicalPosition> keep_inside(PhysicalPosition at, PhysicalSize size, const Monitor& monitor);

void show_main_window(App& app);
void toggle_main_window(App& app);
void on_window_event(App& app, Window& window, const WindowEvent& event);

}  // namespace nim
