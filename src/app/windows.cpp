/*
 * Places windows in physical pixels using checked 32-bit arithmetic, and reacts to window events.
 * show_main_window takes the window's current monitor (else the primary one) and the window's
 * outer size, and moves "main" to main_window_position before showing and focusing it.
 * toggle_main_window hides a visible "main" and otherwise goes through show_main_window.
 * tooltip_position adds TOOLTIP_OFFSET to the pointer and hands the result to keep_inside when
 * both a monitor and a tooltip size are known. A close request only hides its window, and "main"
 * also hides when it loses focus.
 */
#include "app/windows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/handlers.h"
#include "config/app_config.h"
#include "shell/app.h"

namespace nim {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();

// Folds a sum computed in 64 bits back into int32 range: INT32_MAX + 14 becomes INT32_MAX.
std::int32_t clamp_i32(std::int64_t v) { return static_cast<std::int32_t>(std::clamp(v, kMin, kMax)); }

// a + b and a - b in 32 bits; false on overflow.
bool add_i32(std::int32_t a, std::int32_t b, std::int32_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool sub_i32(std::int32_t a, std::int32_t b, std::int32_t& out) { return !__builtin_sub_overflow(a, b, &out); }
// A monitor or window dimension above INT32_MAX would turn negative in a plain cast, so it makes
// main_window_position give no position.
bool u32_as_i32(std::uint32_t v, std::int32_t& out) {
  if (v > static_cast<std::uint32_t>(kMax)) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

}  // namespace

std::int32_t saturating_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(kMax)) return static_cast<std::int32_t>(kMax);
  if (v <= static_cast<double>(kMin)) return static_cast<std::int32_t>(kMin);
  return static_cast<std::int32_t>(v);  // truncation toward zero
}

std::optional<PhysicalPosition> main_window_position(const Monitor& m, PhysicalSize w) {
  // Margins scale with the monitor: at scale 1.5, EDGE_MARGIN 12 gives 18 and BOTTOM_MARGIN 52
  // gives 78.
  const std::int32_t m1 = saturating_i32(EDGE_MARGIN * m.scale_factor);
  const std::int32_t m2 = saturating_i32(BOTTOM_MARGIN * m.scale_factor);
  std::int32_t mw, mh, ww, wh;
  if (!u32_as_i32(m.width, mw) || !u32_as_i32(m.height, mh) || !u32_as_i32(w.width, ww) ||
      !u32_as_i32(w.height, wh))
    return std::nullopt;
  // x = mx + mw - (ww + m1); y = my + mh - (wh + m2 + m1)
  std::int32_t x, y, right, bottom, span_x, span_y;
  // Example at scale 1.5 on a 1920×1080 monitor at the origin with a 400×600 window: x = 1920 −
  // (400 + 18) = 1502 and y = 1080 − (600 + 78 + 18) = 384.
  if (!add_i32(m.x, mw, right) || !add_i32(ww, m1, span_x) || !sub_i32(right, span_x, x)) return std::nullopt;
  if (!add_i32(m.y, mh, bottom) || !add_i32(wh, m2, span_y) || !add_i32(span_y, m1, span_y) ||
      !sub_i32(bottom, span_y, y))
    return std::nullopt;
  // Kept on its own monitor: a window taller or wider than the room left goes to the
  // monitor's top-left corner, not to the virtual screen's origin.
  x = std::max(x, m.x);
  y = std::max(y, m.y);
  return PhysicalPosition{x, y};
}

PhysicalPosition tooltip_position(double x, double y, const std::optional<Monitor>& m,
                                  const std::optional<PhysicalSize>& size) {
  // The pointer is saturated first, and the offset is then added in 64 bits so that a pointer at
  // the limit cannot overflow.
  std::int64_t px = static_cast<std::int64_t>(saturating_i32(x)) + TOOLTIP_OFFSET.x;
  std::int64_t py = static_cast<std::int64_t>(saturating_i32(y)) + TOOLTIP_OFFSET.y;
  const PhysicalPosition at{clamp_i32(px), clamp_i32(py)};
  if (m && size) {
    if (std::optional<PhysicalPosition> inside = keep_inside(at, *size, *m)) return *inside;
  }
  return at;
}

std::optional<PhysicalPosition> keep_inside(PhysicalPosition at, PhysicalSize size, const Monitor& m) {
  const std::int64_t right = static_cast<std::int64_t>(m.x) + m.width;
  const std::int64_t bottom = static_cast<std::int64_t>(m.y) + m.height;
  // Clamping to the far edge comes before clamping to the near edge, so a tooltip wider than the
  // monitor ends at its left edge. Example: on a monitor spanning 0..1920, a 300-wide tooltip at x
  // 1700 moves to x 1620.
  const std::int64_t x = std::max<std::int64_t>(std::min<std::int64_t>(at.x, right - size.width), m.x);
  const std::int64_t y = std::max<std::int64_t>(std::min<std::int64_t>(at.y, bottom - size.height), m.y);
  // Gives none for an unmoved position so that callers can skip the move.
  if (x == at.x && y == at.y) return std::nullopt;
  return PhysicalPosition{clamp_i32(x), clamp_i32(y)};
}

void show_main_window(App& app) {
  std::shared_ptr<Window> main = app.window(kMainWindow);
  if (!main) return;
  std::optional<Monitor> monitor;
  // When neither monitor nor the size can be read, the window is shown wherever it already is.
  if (Result<Monitor> current = main->current_monitor()) {
    monitor = *current;
  } else if (Result<Monitor> primary = app.primary_monitor()) {
    monitor = *primary;
  }
  Result<PhysicalSize> size = main->outer_size();
  if (monitor && size) {
    if (std::optional<PhysicalPosition> p = main_window_position(*monitor, *size)) (void)main->set_position(*p);
  }
  (void)main->show();
  (void)main->set_focus();
}

void toggle_main_window(App& app) {
  std::shared_ptr<Window> main = app.window(kMainWindow);
  if (!main) return;
  Result<bool> visible = main->is_visible();
  if (visible && *visible) {
    (void)main->hide();
  } else {
    show_main_window(app);
  }
}

void on_window_event(App&, Window& window, const WindowEvent& event) {
  switch (event.kind) {
    case WindowEventKind::CloseRequested:
      // The close is cancelled when the event allows it, so the window is only hidden and can be
      // shown again.
      if (event.prevent_close) *event.prevent_close = true;
      (void)window.hide();
      break;
    case WindowEventKind::Unfocused:
      // Only "main" hides on losing focus; the tooltip stays.
      if (window.label() == kMainWindow) (void)window.hide();
      break;
    default:
      break;
  }
}

}  // namespace nim
