#pragma once
// The application handle: what the program's rules may ask of the shell and of the
// platform services. The Linux backend implements it on GTK/X11; tests use fakes.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"
#include "common/result.h"
#include "shell/page_call.h"
#include "shell/page_events.h"
#include "shell/window.h"

namespace nim {

class AccessibilityService;
class Autostart;
class Clipboard;
class FocusService;
class HttpClientFactory;
class KeyboardFactory;
class ShortcutService;
class Sleeper;
class TaskRunner;
class Tray;
struct AppContext;

struct PointerPosition {
  double x = 0;
  double y = 0;
};

class App {
 public:
  virtual ~App() = default;

  // Windows, found by exact label; null when there is none.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual Result<Monitor> primary_monitor() = 0;
  virtual Result<PointerPosition> cursor_position() = 0;
  // The monitor that holds the physical point; an error when none does.
  virtual Result<Monitor> monitor_from_point(double /*x*/, double /*y*/) { return err("no monitor at that point"); }

  // Events to the pages; the payload is delivered as JSON data to the listeners the page
  // has at that moment. The program's own events go through page_events(), which holds
  // them back for a page that does not listen yet.
  virtual Status emit_all(std::string_view event, const Json& payload) = 0;
  virtual Status emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  // Kept by the handle; the shell tells it when a page listens and when a page is replaced.
  PageEvents& page_events() { return page_events_; }
  // Adds a handler told each time a page starts listening to an event (after the page has
  // its subscription). A shell without page listeners ignores it.
  virtual void add_page_listen_handler(PageListenHandler /*handler*/) {}

  // Process: the arguments with the program path first; restart does not return.
  virtual const std::vector<std::string>& args() const = 0;
  virtual void restart() = 0;
  virtual void exit(int code) = 0;

  // The application's configuration folder (the per-user folder named after the identifier).
  virtual Result<std::string> config_dir() = 0;

  virtual const AppContext& context() const = 0;

  // Platform services.
  virtual ShortcutService& shortcuts() = 0;
  virtual KeyboardFactory& keyboard() = 0;
  virtual Clipboard& clipboard() = 0;
  virtual Sleeper& sleeper() = 0;
  virtual HttpClientFactory& http() = 0;
  virtual TaskRunner& tasks() = 0;
  virtual Autostart& autostart() = 0;
  virtual Tray& tray() = 0;
  virtual FocusService& focus() = 0;
  virtual AccessibilityService& accessibility() = 0;

 private:
  PageEvents page_events_;
};

}  // namespace nim
