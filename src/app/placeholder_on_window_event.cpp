// Placeholder until the window rules land: a close request hides the window.
#include "app/handlers.h"

namespace nim {
void on_window_event(App&, Window& window, const WindowEvent& event) {
  if (event.kind == WindowEventKind::CloseRequested && event.prevent_close) {
    *event.prevent_close = true;
    (void)window.hide();
  }
}
}  // namespace nim
