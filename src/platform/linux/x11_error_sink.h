#pragma once
// X errors on the connections of our own backend threads are expected (a program that
// asked for the clipboard went away before it got its answer) and must not end the
// process, which Xlib's default handler does. A process-wide handler drops the errors of
// the displays registered here and passes every other one to the handler before it.

#include "platform/linux/x11.h"

namespace nim::linux_backend {

// Installs the handler (once). The backends' factories call it on the thread that builds
// them, so that it does not race with a short-lived handler of that thread.
void install_x_error_sink();
void ignore_x_errors_of(Display* dpy);
void stop_ignoring_x_errors_of(Display* dpy);

}  // namespace nim::linux_backend
