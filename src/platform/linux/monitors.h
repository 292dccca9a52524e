#pragma once
// The display's monitors and the pointer, in physical pixels (GDK's logical ones times the
// monitor's scale factor). Each call runs on the main loop.

#include <gtk/gtk.h>

#include "common/result.h"
#include "shell/app.h"
#include "shell/window.h"

namespace nim::linux_backend {

// On the main loop only.
Monitor monitor_of(GdkMonitor* monitor);

Result<Monitor> primary_monitor();
Result<Monitor> monitor_from_point(double x, double y);
Result<PointerPosition> cursor_position();

}  // namespace nim::linux_backend
