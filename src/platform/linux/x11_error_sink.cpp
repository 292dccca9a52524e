#include "platform/linux/x11_error_sink.h"

#include <mutex>
#include <set>

namespace nim::linux_backend {
namespace {

std::mutex g_mutex;
std::set<Display*> g_displays;
XErrorHandler g_previous = nullptr;
bool g_installed = false;

int on_x_error(Display* dpy, XErrorEvent* e) {
  XErrorHandler previous;
  {
    std::lock_guard lock(g_mutex);
    if (g_displays.count(dpy)) return 0;
    previous = g_previous;
  }
  return previous ? previous(dpy, e) : 0;
}

void install_locked() {
  if (!g_installed) {
    g_previous = XSetErrorHandler(&on_x_error);
    g_installed = true;
  }
}

}  // namespace

void install_x_error_sink() {
  std::lock_guard lock(g_mutex);
  install_locked();
}

void ignore_x_errors_of(Display* dpy) {
  std::lock_guard lock(g_mutex);
  g_displays.insert(dpy);
  install_locked();
}

void stop_ignoring_x_errors_of(Display* dpy) {
  std::lock_guard lock(g_mutex);
  g_displays.erase(dpy);
}

}  // namespace nim::linux_backend
