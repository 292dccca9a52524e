#pragma once
// The one X error handler of the process. Xlib's default handler ends the process on any
// error, and the handler is process-wide, so it is installed once and decides per
// display: errors of a display with an open trap go to that trap, errors of a display
// whose errors are expected (a program that asked for the clipboard went away before it
// got its answer) are dropped, and every other error goes to the handler that was there
// before (GDK's, for GTK's own connection). Safe to use from any thread.

#include "platform/linux/x11.h"

namespace nim::linux_backend {

// Installs the handler (once). The backends' factories call it after GTK has opened its
// display, so that GDK's handler is the one errors of other displays go on to.
void install_x_error_sink();
void ignore_x_errors_of(Display* dpy);
void stop_ignoring_x_errors_of(Display* dpy);

// Catches the errors of one display over a few requests on the calling thread: the first
// error code from the trap's start (earlier requests are synced first) to finish().
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* dpy);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;
  // Waits for the server's answer to every request made so far; the first error code, 0
  // when none. The trap is closed afterwards.
  int finish();

 private:
  Display* dpy_;
  bool open_ = false;
  int error_ = 0;  // written by the handler under its lock
};

}  // namespace nim::linux_backend
