#include "platform/linux/x11_error_sink.h"

#include <map>
#include <mutex>
#include <vector>

namespace nim::linux_backend {
namespace {

struct DisplayErrors {
  bool ignored = false;
  std::vector<int*> traps;  // the first error codes of the open traps, innermost last
};

std::mutex g_mutex;
std::map<Display*, DisplayErrors> g_displays;
XErrorHandler g_previous = nullptr;
bool g_installed = false;

int on_x_error(Display* dpy, XErrorEvent* e) {
  XErrorHandler previous;
  {
    std::lock_guard lock(g_mutex);
    if (auto it = g_displays.find(dpy); it != g_displays.end()) {
      if (!it->second.traps.empty()) {
        int* first = it->second.traps.back();
        if (*first == 0) *first = e->error_code;
        return 0;
      }
      if (it->second.ignored) return 0;
    }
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

void forget_if_unused_locked(Display* dpy) {
  auto it = g_displays.find(dpy);
  if (it != g_displays.end() && !it->second.ignored && it->second.traps.empty()) g_displays.erase(it);
}

}  // namespace

void install_x_error_sink() {
  std::lock_guard lock(g_mutex);
  install_locked();
}

void ignore_x_errors_of(Display* dpy) {
  std::lock_guard lock(g_mutex);
  g_displays[dpy].ignored = true;
  install_locked();
}

void stop_ignoring_x_errors_of(Display* dpy) {
  std::lock_guard lock(g_mutex);
  if (auto it = g_displays.find(dpy); it != g_displays.end()) it->second.ignored = false;
  forget_if_unused_locked(dpy);
}

XErrorTrap::XErrorTrap(Display* dpy) : dpy_(dpy) {
  XSync(dpy_, False);  // errors of earlier requests are not this trap's
  std::lock_guard lock(g_mutex);
  install_locked();
  // The handler writes the code under the lock; the trap is taken out of the table under
  // the lock before it goes.
  g_displays[dpy_].traps.push_back(&error_);
  open_ = true;
}

XErrorTrap::~XErrorTrap() {
  if (open_) finish();
}

int XErrorTrap::finish() {
  if (!open_) return 0;
  XSync(dpy_, False);
  std::lock_guard lock(g_mutex);
  open_ = false;
  std::erase(g_displays[dpy_].traps, &error_);
  forget_if_unused_locked(dpy_);
  return error_;
}

}  // namespace nim::linux_backend
