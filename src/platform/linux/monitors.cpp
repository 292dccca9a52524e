/*
 * Queries GDK's default display for monitor geometry and the pointer, each inside run_on_main so
 * GDK is touched only on the main loop. Results go into optionals captured by reference, and an
 * empty optional becomes the error. monitor_of does the logical-to-physical scaling for both
 * monitor queries.
 */
#include "platform/linux/monitors.h"

#include <optional>

#include "platform/linux/main_thread.h"

namespace nim::linux_backend {

Monitor monitor_of(GdkMonitor* m) {
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  const int scale = gdk_monitor_get_scale_factor(m);
  Monitor out;
  // Example: logical x 1920, width 1280 at scale 2 gives x 3840, width 2560.
  out.x = r.x * scale;
  out.y = r.y * scale;
  out.width = static_cast<std::uint32_t>(r.width * scale);
  out.height = static_cast<std::uint32_t>(r.height * scale);
  out.scale_factor = scale;
  return out;
}

Result<Monitor> primary_monitor() {
  std::optional<Monitor> m;
  if (Status ran = run_on_main([&] {
        if (GdkDisplay* d = gdk_display_get_default())
          if (GdkMonitor* mon = gdk_display_get_primary_monitor(d)) m = monitor_of(mon);
      });
      !ran)
    return std::move(ran).take_error();
  // Either no default display or no primary monitor leaves m empty.
  if (!m) return err("no primary monitor");
  return *m;
}

Result<Monitor> monitor_from_point(double x, double y) {
  std::optional<Monitor> found;
  if (Status ran = run_on_main([&] {
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return;
        // Stops at the first monitor that contains the point.
        for (int i = 0; i < gdk_display_get_n_monitors(d) && !found; ++i) {
          const Monitor m = monitor_of(gdk_display_get_monitor(d, i));
          // Right and bottom edges are excluded, so a point on a shared border belongs to the next
          // monitor.
          if (x >= m.x && y >= m.y && x < static_cast<double>(m.x) + m.width &&
              y < static_cast<double>(m.y) + m.height)
            found = m;
        }
      });
      !ran)
    return std::move(ran).take_error();
  if (!found) return err("no monitor at that point");
  return *found;
}

Result<PointerPosition> cursor_position() {
  std::optional<PointerPosition> p;
  if (Status ran = run_on_main([&] {
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return;
        GdkSeat* seat = gdk_display_get_default_seat(d);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        int scale = 1;
        // The scale is that of the monitor under the pointer, staying 1 when none is found.
        if (GdkMonitor* mon = gdk_display_get_monitor_at_point(d, x, y)) scale = gdk_monitor_get_scale_factor(mon);
        p = PointerPosition{static_cast<double>(x) * scale, static_cast<double>(y) * scale};
      });
      !ran)
    return std::move(ran).take_error();
  if (!p) return err("failed to get cursor position: no pointer device");
  return *p;
}

}  // namespace nim::linux_backend
