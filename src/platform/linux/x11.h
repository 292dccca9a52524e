#pragma once
// Xlib and its extensions for the Linux backends. Xlib defines `Status` as a macro, which
// would rewrite nim::Status; every X11 header is included here first and the macro is then
// dropped (X calls that give a Status give an int).

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>

#ifdef Status
#undef Status
#endif

#include <memory>

namespace nim::linux_backend {

// Owning handles of Xlib values: memory that Xlib gave (XFree) and a display connection
// of our own (XCloseDisplay).
struct XFreeRelease {
  void operator()(void* p) const noexcept { XFree(p); }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeRelease>;

struct DisplayClose {
  void operator()(Display* d) const noexcept { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

}  // namespace nim::linux_backend
