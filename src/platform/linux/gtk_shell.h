#pragma once
// The application shell on GTK 3 and WebKitGTK: one window host per window definition
// (window_host.h), the event loop, and the application handle the program's rules talk to.
// The page calls that the hosts receive are routed here to the shell's own services, the
// command dispatcher and the registered page services.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/autostart.h"
#include "shell/clipboard.h"
#include "shell/context.h"
#include "shell/http.h"
#include "shell/keyboard.h"
#include "shell/shell.h"
#include "shell/shortcuts.h"
#include "shell/sleeper.h"
#include "shell/tasks.h"
#include "shell/tray.h"
#include "platform/linux/page_listeners.h"
#include "platform/linux/process_end.h"

namespace nim::linux_backend {

class GtkWindowHost;

class GtkShell final : public App, public ShellBuilder {
 public:
  explicit GtkShell(std::vector<std::string> args);
  ~GtkShell() override;

  // ShellBuilder
  void register_link_opener(bool page_link_handling) override;
  void register_updater() override;
  void register_process_control() override;
  void register_notifications() override;
  void register_global_shortcut(ShortcutHandler handler) override;
  void set_command_dispatcher(CommandDispatcher dispatcher) override;
  void set_setup_hook(SetupHook hook) override;
  void add_window_event_handler(WindowEventHandler handler) override;
  void set_page_start_calls(std::vector<std::string> names) override;
  // The service operations of the page bridge ("updater.check", "notification.notify", ...)
  // are registered here; the shell registers event.listen, event.unlisten, app.version,
  // opener.open_url (with the link opener) and process.restart / process.exit (with process
  // control) itself. Call before build_and_run.
  void register_page_service(std::string name, PageService service) override;
  Result<int> build_and_run(AppContext context) override;

  // App
  std::shared_ptr<Window> window(std::string_view label) override;
  Result<Monitor> primary_monitor() override;
  Result<PointerPosition> cursor_position() override;
  Result<Monitor> monitor_from_point(double x, double y) override;
  Status emit_all(std::string_view event, const Json& payload) override;
  Status emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  void add_page_listen_handler(PageListenHandler handler) override;
  const std::vector<std::string>& args() const override { return args_; }
  void restart() override;
  void exit(int code) override;
  Result<std::string> config_dir() override;
  const AppContext& context() const override { return context_; }
  ShortcutService& shortcuts() override { return *shortcuts_; }
  KeyboardFactory& keyboard() override { return *keyboard_; }
  Clipboard& clipboard() override { return *clipboard_; }
  Sleeper& sleeper() override { return *sleeper_; }
  HttpClientFactory& http() override { return *http_; }
  TaskRunner& tasks() override { return *tasks_; }
  Autostart& autostart() override { return *autostart_; }
  Tray& tray() override { return *tray_; }
  FocusService& focus() override { return *focus_; }
  AccessibilityService& accessibility() override { return *accessibility_; }

  // Called by the window hosts, on the main loop.
  void dispatch_window_event(Window& window, const WindowEvent& event);
  // A call that the page of `call.window_label`, at `origin`, made through its private
  // channel; `answer` takes its one reply.
  void handle_page_call(PageServiceCall call, const std::string& origin, std::function<void(Result<Json>)> answer);
  void forget_page_listeners(const std::string& label);
  // Loads the pages of the windows after the first, once; main loop only.
  void load_later_views();

  // The host of the window `label`; null when there is none.
  std::shared_ptr<GtkWindowHost> window_host(std::string_view label);

 private:
  std::vector<std::string> args_;
  AppContext context_;
  std::vector<std::shared_ptr<GtkWindowHost>> windows_;

  bool link_opener_ = false;
  bool link_page_handling_ = false;
  bool updater_ = false;
  bool process_control_ = false;
  bool notifications_ = false;
  ShortcutHandler shortcut_handler_;
  CommandDispatcher dispatcher_;
  SetupHook setup_hook_;
  std::vector<WindowEventHandler> window_event_handlers_;
  std::vector<std::string> page_start_calls_;
  std::map<std::string, PageService, std::less<>> services_;
  PageListeners listeners_;  // main loop only
  std::vector<PageListenHandler> listen_handlers_;

  Result<Json> listen_service(const PageServiceCall& call);
  Result<Json> unlisten_service(const PageServiceCall& call);
  Result<Json> open_url_service(const PageServiceCall& call);

  void dispatch_command_call(CommandCall& call);
  // The answers of the page-start calls that the page of `label` may make, by name; a call
  // that fails is left out.
  Json page_start_answers(const std::string& label);
  // Once the loop has ended: calls from other threads fail from now on, running tasks get
  // a bound to end, then the services go in reverse order of creation. False when a task
  // did not end: the services are then kept.
  bool end_services();

  std::unique_ptr<ThreadTaskRunner> tasks_;
  std::unique_ptr<ShortcutService> shortcuts_;
  std::unique_ptr<KeyboardFactory> keyboard_;
  std::unique_ptr<Clipboard> clipboard_;
  std::unique_ptr<Sleeper> sleeper_;
  std::unique_ptr<HttpClientFactory> http_;
  std::unique_ptr<Autostart> autostart_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<FocusService> focus_;
  std::unique_ptr<AccessibilityService> accessibility_;

  bool services_ended_ = false;  // main loop only
  bool later_views_loaded_ = false;  // main loop only
  ProcessEnd end_;
};

}  // namespace nim::linux_backend
