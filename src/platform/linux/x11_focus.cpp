#include "platform/linux/x11_focus.h"

#include "platform/linux/backends.h"
#include "platform/linux/x11.h"
#include "platform/linux/x11_error_sink.h"

namespace nim::linux_backend {
namespace {

// The child of the root that holds `w`: the top-level window, or the frame a window
// manager put around it. None for None.
::Window toplevel_of(Display* dpy, ::Window root, ::Window w) {
  while (w != None && w != root) {
    ::Window found_root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, w, &found_root, &parent, &children, &count)) return None;
    const XPtr<::Window> owned_children(children);
    if (parent == found_root) return w;
    w = parent;
  }
  return None;
}

class X11WindowFocus final : public WindowFocus {
 public:
  Result<WindowId> focused_window() override {
    // A connection of its own per question: the flows ask from their own threads.
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) return err("cannot open the X display");
    Display* dpy = display.get();
    const ::Window root = DefaultRootWindow(dpy);
    XErrorTrap trap(dpy);  // the window may go away while we look
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    // With the focus on the root, or following the pointer, keys go to the window under it.
    if (focus == PointerRoot || focus == root) {
      ::Window pointer_root = None, child = None;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      focus = XQueryPointer(dpy, root, &pointer_root, &child, &rx, &ry, &wx, &wy, &mask) ? child : None;
    }
    const ::Window top = toplevel_of(dpy, root, focus);
    if (trap.finish() != 0 || top == None) return err("no window has the keyboard focus");
    return static_cast<WindowId>(top);
  }

  bool window_exists(WindowId window) override {
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) return false;
    XErrorTrap trap(display.get());
    XWindowAttributes attributes;
    const bool got = XGetWindowAttributes(display.get(), static_cast<::Window>(window), &attributes) != 0;
    return trap.finish() == 0 && got;
  }
};

}  // namespace

std::unique_ptr<WindowFocus> make_x11_window_focus() {
  install_x_error_sink();
  return std::make_unique<X11WindowFocus>();
}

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
