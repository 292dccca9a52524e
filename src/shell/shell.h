#pragma once
// The application shell as start-up assembles it: services, handlers, then build and run.

#include <functional>
#include <string>

#include "common/json_text.h"
#include "common/result.h"
#include "shell/page_call.h"
#include "shell/shortcuts.h"
#include "shell/window.h"

namespace nim {

class App;
struct AppContext;

// One page command call as the shell delivers it to the dispatcher.
struct CommandCall {
  std::string name;
  Json args = Json::object();
  bool bytes_payload = false;  // the call carried raw bytes instead of a JSON object
  std::string window_label;
  // Exactly one answer goes back: a JSON value, or a failure text.
  std::function<void(Result<Json>)> respond;
};

// Gives whether it knew the command; for an unknown one it answers nothing.
using CommandDispatcher = std::function<bool(App&, CommandCall&)>;
using SetupHook = std::function<Status(App&)>;
using WindowEventHandler = std::function<void(App&, Window&, const WindowEvent&)>;
using ShortcutHandler = std::function<void(App&, const Shortcut&, ShortcutState)>;

class ShellBuilder {
 public:
  virtual ~ShellBuilder() = default;
  virtual void register_link_opener(bool page_link_handling) = 0;
  virtual void register_updater() = 0;
  virtual void register_process_control() = 0;
  virtual void register_notifications() = 0;
  // Starts with no shortcut registered; `handler` gets every shortcut event.
  virtual void register_global_shortcut(ShortcutHandler handler) = 0;
  virtual void set_command_dispatcher(CommandDispatcher dispatcher) = 0;
  virtual void set_setup_hook(SetupHook hook) = 0;
  virtual void add_window_event_handler(WindowEventHandler handler) = 0;
  // Page commands that the shell answers once more for each page before the page's own
  // scripts run, so that the page can draw its first view without waiting for a call (the
  // page still makes its own calls). A shell without pages ignores it.
  virtual void set_page_start_calls(std::vector<std::string> /*names*/) {}
  // Adds a service operation that the pages may call by its name ("updater.check"), subject
  // to the page permissions. A later registration of the same name replaces the earlier.
  // A shell without pages ignores it.
  virtual void register_page_service(std::string /*name*/, PageService /*service*/) {}
  // Creates the event loop and the windows of the configuration (hidden, in list order),
  // calls the setup hook, runs the loop on this thread, and gives the exit code; a
  // failure to build or run gives the shell's error.
  virtual Result<int> build_and_run(AppContext context) = 0;
};

}  // namespace nim

namespace nim {
// The exit code of every fatal stop of the program (the setup hook's failure included).
inline constexpr int kFatalExit = 101;

// What the shell prints when the setup hook fails, before it stops the program.
inline std::string setup_failure_message(const std::string& text) {
  return "Failed to setup app: error encountered during setup hook: " + text;
}
}  // namespace nim
