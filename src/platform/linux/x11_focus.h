#pragma once
// Where the X input focus really is.

#include <gtk/gtk.h>

namespace nim::linux_backend {

// Whether the X input focus is on the toplevel window `window` or inside it. A grab of the
// keyboard (a hotkey being pressed, a window manager moving a window) does not move the input
// focus, although GDK reports it to the window as a focus loss.
bool input_focus_within(GtkWindow* window);

}  // namespace nim::linux_backend
