#include "platform/linux/x11_focus.h"

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/linux/backends.h"
#include "platform/linux/x11.h"
#include "platform/linux/x11_error_sink.h"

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

namespace nim::linux_backend {
namespace {

// The X input focus, followed to the program's own top-level: the focus is often on a
// window inside it (a focus proxy, a terminal's text window), and under a window manager
// the top-level is a child of the manager's frame.
class X11FocusService final : public FocusService {
 public:
  Result<FocusedWindow> focused_window() override {
    std::lock_guard lock(mutex_);
    if (!display_) {
      display_.reset(XOpenDisplay(nullptr));
      if (!display_) return err("cannot open the X display");
      ignore_x_errors_of(dpy());  // windows may go away while we look
    }
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy(), &focus, &revert);
    // With the focus on the root, or following the pointer, keys go to the window under it.
    if (focus == PointerRoot || focus == DefaultRootWindow(dpy())) focus = window_under_pointer();
    if (focus == None) return err("no window has the focus");
    for (::Window w = focus; w != None;) {
      if (std::optional<FocusedWindow> found = classed(w)) return *found;
      w = parent_of(w);
    }
    if (std::optional<FocusedWindow> found = classed_below(focus, 3)) return *found;
    return err("the focused window has no WM_CLASS");
  }

 private:
  Display* dpy() const { return display_.get(); }

  std::optional<FocusedWindow> classed(::Window w) {
    XClassHint hint{};
    if (!XGetClassHint(dpy(), w, &hint)) return std::nullopt;
    FocusedWindow out{w, hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "", pid_of(w)};
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
  }

  // _NET_WM_PID, which the program sets on its top-level; 0 without one.
  std::uint32_t pid_of(::Window w) {
    if (net_wm_pid_ == None) net_wm_pid_ = XInternAtom(dpy(), "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::uint32_t pid = 0;
    if (XGetWindowProperty(dpy(), w, net_wm_pid_, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        data && type == XA_CARDINAL && format == 32 && items == 1)
      pid = static_cast<std::uint32_t>(*reinterpret_cast<const unsigned long*>(data));
    if (data) XFree(data);
    return pid;
  }

  // The top-level (or a window manager's frame) under the pointer; None when there is none.
  ::Window window_under_pointer() {
    ::Window root = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy(), DefaultRootWindow(dpy()), &root, &child, &rx, &ry, &wx, &wy, &mask)) return None;
    return child;
  }

  // None at the root.
  ::Window parent_of(::Window w) {
    ::Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy(), w, &root, &parent, &children, &count)) return None;
    const XPtr<::Window> owned(children);
    return parent == root ? None : parent;
  }

  // A window manager may give the focus to its frame: the client is a few levels below.
  std::optional<FocusedWindow> classed_below(::Window w, int depth) {
    ::Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (depth == 0 || !XQueryTree(dpy(), w, &root, &parent, &children, &count)) return std::nullopt;
    const XPtr<::Window> owned(children);
    for (unsigned i = count; i-- > 0;)
      if (std::optional<FocusedWindow> found = classed(children[i])) return found;
    for (unsigned i = count; i-- > 0;)
      if (std::optional<FocusedWindow> found = classed_below(children[i], depth - 1)) return found;
    return std::nullopt;
  }

  std::mutex mutex_;
  DisplayPtr display_;
  Atom net_wm_pid_ = None;
};

}  // namespace

std::unique_ptr<FocusService> make_x11_focus_service() {
  install_x_error_sink();
  return std::make_unique<X11FocusService>();
}

}  // namespace nim::linux_backend
