#include "platform/linux/x11_focus.h"

#include "platform/linux/x11.h"

namespace nim::linux_backend {

bool input_focus_within(GtkWindow* window) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return false;
  GdkDisplay* display = gdk_window_get_display(gw);
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  const ::Window own = GDK_WINDOW_XID(gw);
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  // The focus may be on a window inside ours; it may also go away while we look.
  gdk_x11_display_error_trap_push(display);
  bool within = false;
  for (::Window w = focus; w != None && w != PointerRoot && !within;) {
    within = w == own;
    ::Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (within || !XQueryTree(dpy, w, &root, &parent, &children, &count)) break;
    const XPtr<::Window> owned_children(children);
    w = parent == root ? None : parent;
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return within;
}

}  // namespace nim::linux_backend
