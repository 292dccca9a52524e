#include "platform/linux/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "platform/linux/backends.h"
#include "platform/linux/c_entry.h"
#include "platform/linux/drawing_mode.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/monitors.h"
#include "platform/linux/page_bridge.h"
#include "platform/linux/page_services.h"
#include "platform/linux/process.h"
#include "platform/linux/window_host.h"
#include "shell/permissions.h"

namespace nim::linux_backend {
namespace {

// How long after its load the first page may take to call before the others load anyway, ms.
constexpr guint kLaterViewsBound = 1000;

}  // namespace

GtkShell::GtkShell(std::vector<std::string> args) : args_(std::move(args)) {
  register_page_service("event.listen", {[this](App&, const PageServiceCall& c) { return listen_service(c); }});
  register_page_service("event.unlisten", {[this](App&, const PageServiceCall& c) { return unlisten_service(c); }});
  register_page_service("app.version", {[](App& app, const PageServiceCall&) -> Result<Json> {
                          return Json(app.context().config->version);
                        }});
}
GtkShell::~GtkShell() {
  if (!end_services()) std::fprintf(stderr, "nimbrel: a task was still running when the shell went\n");
}

void GtkShell::register_link_opener(bool page_link_handling) {
  link_opener_ = true;
  link_page_handling_ = page_link_handling;
  register_page_service("opener.open_url", {[this](App&, const PageServiceCall& c) { return open_url_service(c); }});
}
void GtkShell::register_updater() {
  updater_ = true;
  register_updater_services(*this);
}
void GtkShell::register_process_control() {
  process_control_ = true;
  register_page_service("process.restart", {[this](App&, const PageServiceCall&) -> Result<Json> {
                          if (Status asked = end_.restart(args_, [this] { return end_services(); }); !asked)
                            return std::move(asked).take_error();
                          return Json(nullptr);
                        }});
  register_page_service("process.exit", {[](App& app, const PageServiceCall& c) -> Result<Json> {
                          int code = 0;
                          if (auto it = c.args.find("code"); c.args.is_object() && it != c.args.end()) {
                            if (!it->is_number_integer()) return err(c.arguments().reject("code", invalid_type(*it, "i32")));
                            code = static_cast<int>(it->get<std::int64_t>());
                          }
                          app.exit(code);
                          return Json(nullptr);
                        }});
}
void GtkShell::register_notifications() {
  notifications_ = true;
  register_notification_services(*this);
}
void GtkShell::register_global_shortcut(ShortcutHandler handler) { shortcut_handler_ = std::move(handler); }
void GtkShell::set_command_dispatcher(CommandDispatcher dispatcher) { dispatcher_ = std::move(dispatcher); }
void GtkShell::set_setup_hook(SetupHook hook) { setup_hook_ = std::move(hook); }
void GtkShell::add_window_event_handler(WindowEventHandler handler) {
  window_event_handlers_.push_back(std::move(handler));
}
void GtkShell::set_page_start_calls(std::vector<std::string> names) { page_start_calls_ = std::move(names); }

void GtkShell::register_page_service(std::string name, PageService service) {
  services_[std::move(name)] = std::move(service);
}

void GtkShell::add_page_listen_handler(PageListenHandler handler) {
  // Before the loop runs this happens at once; a handler added after it has ended is dropped.
  (void)run_on_main([&] { listen_handlers_.push_back(std::move(handler)); });
}

std::shared_ptr<GtkWindowHost> GtkShell::window_host(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::shared_ptr<Window> GtkShell::window(std::string_view label) { return window_host(label); }

void GtkShell::forget_page_listeners(const std::string& label) {
  listeners_.forget(label);
  page_events().page_replaced(label);
}

Result<Json> GtkShell::listen_service(const PageServiceCall& call) {
  Result<std::string> event = call.arguments().string("event");
  if (!event) return std::move(event).take_error();
  if (!valid_event_name(*event)) return err(kBadEventName);
  const std::uint32_t id = listeners_.add(call.window_label, *event);
  // Told once the page holds its subscription: the answer below reaches the page first.
  post_to_main([this, label = call.window_label, name = *event] {
    page_events().listened(*this, label, name);
    for (auto& handler : listen_handlers_) handler(*this, label, name);
  });
  return Json(id);
}

Result<Json> GtkShell::unlisten_service(const PageServiceCall& call) {
  const CallArgs args = call.arguments();
  Result<std::string> event = args.string("event");
  if (!event) return std::move(event).take_error();
  Result<std::uint32_t> id = args.u32("id");
  if (!id) return std::move(id).take_error();
  listeners_.remove(call.window_label, *event, *id);
  return Json(nullptr);
}

Result<Json> GtkShell::open_url_service(const PageServiceCall& call) {
  Result<std::string> url = call.arguments().string("url");
  if (!url) return std::move(url).take_error();
  if (!url_in_scope(context_.permissions, *url)) return err("Not allowed to open url " + *url);
  // The desktop's default handler for the scheme, started directly (no shell).
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error))
    return err(take_error_message(error, "failed to open url"));
  return Json(nullptr);
}

void GtkShell::handle_page_call(PageServiceCall call, const std::string& origin,
                                std::function<void(Result<Json>)> answer) {
  const std::string label = call.window_label;
  // The first window's page calls once it has put up its first view: the other pages,
  // which share its web process and its one thread, load after this call's answer.
  if (!later_views_loaded_ && !windows_.empty() && windows_.front()->label() == label)
    post_to_main([this] { load_later_views(); });
  const std::string name = call.name;
  if (Status allowed = check_page_call(context_.permissions, name, label, label, origin); !allowed) {
    answer(std::move(allowed).take_error());
    return;
  }

  if (is_app_command_name(name)) {
    CommandCall command{std::move(call.name), std::move(call.args), call.bytes_payload, std::move(call.window_label),
                        std::move(answer)};
    dispatch_command_call(command);
    return;
  }

  auto it = services_.find(name);
  if (it == services_.end()) {
    answer(err("Command " + name + " not found"));
    return;
  }
  if (!it->second.blocking) {
    answer(it->second.handler(*this, call));
    return;
  }
  // A service that blocks runs as a task; its answer goes back through the main loop.
  Status started = tasks_->spawn([this, handler = it->second.handler, call = std::move(call), answer]() mutable {
    Result<Json> outcome = err("the call failed");
    try {
      outcome = handler(*this, call);
    } catch (const std::exception& e) {
      outcome = err(e.what());
    } catch (...) {
    }
    post_to_main([answer = std::move(answer), outcome = std::move(outcome)] { answer(outcome); });
  });
  if (!started) answer(std::move(started).take_error());
}

void GtkShell::dispatch_window_event(Window& window, const WindowEvent& event) {
  for (auto& h : window_event_handlers_) h(*this, window, event);
}

void GtkShell::dispatch_command_call(CommandCall& call) {
  if (!dispatcher_ || !dispatcher_(*this, call)) call.respond(err("Command " + call.name + " not found"));
}

Json GtkShell::page_start_answers(const std::string& label) {
  Json out = Json::object();
  for (const std::string& name : page_start_calls_) {
    if (!check_page_call(context_.permissions, name, label, label, kPageOrigin)) continue;
    // Taken only when the command answers at once; a later answer goes nowhere.
    auto answer = std::make_shared<std::optional<Result<Json>>>();
    CommandCall call{name, Json::object(), false, label, [answer](Result<Json> r) { *answer = std::move(r); }};
    dispatch_command_call(call);
    if (*answer && **answer) out[name] = std::move(***answer);
  }
  return out;
}

Result<int> GtkShell::build_and_run(AppContext context) {
  context_ = std::move(context);
  // X11 always, also in a Wayland session (through XWayland): the hotkeys, keystrokes and
  // clipboard are X11's, so the windows must be X11 windows too. A GDK_BACKEND that names
  // other backends would leave GDK none to try; it goes, also for the web processes.
  gdk_set_allowed_backends("x11");
  g_unsetenv("GDK_BACKEND");
  // Asked beside the rest of start-up; the views need the answer before they load. Started
  // after the environment has been changed, since the check reads it.
  std::future<DrawingMode> drawing = std::async(std::launch::async, detect_drawing_mode);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return err(std::string("failed to initialize GTK: cannot open the X11 display ") +
               (display && *display ? "\"" + std::string(display) + "\"" : "(DISPLAY is not set)"));
  }
  mark_main_thread();
  const DrawingMode mode = drawing.get();
  set_drawing_mode(mode);

  // The views first: the web process they share takes longer to start than anything else
  // here, and nothing reaches a page before the loop runs.
  register_page_scheme(webkit_web_context_get_default(), context_.assets);
  WebKitWebView* first = nullptr;
  for (const auto& wc : context_.config->windows) {
    if (!wc.create) continue;
    auto host = std::make_shared<GtkWindowHost>(*this, wc);
    host->create(wc, first, context_.default_window_icon, link_opener_ && link_page_handling_, mode,
                 page_start_answers(wc.label));
    if (!first) {
      first = host->view();
      host->load();
    }
    if (wc.visible) gtk_widget_show(GTK_WIDGET(host->gtk_window()));
    windows_.push_back(std::move(host));
  }
  // One web process runs the pages of all views on one thread: the first window's page, the
  // one shown at start, loads alone, the others once it has put up its first view (its first
  // call), or a while after it has loaded when it makes none.
  if (windows_.size() > 1) {
    g_signal_connect(first, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       g_signal_handlers_disconnect_by_data(view, self);
                       g_timeout_add(kLaterViewsBound, +[](gpointer self) -> gboolean {
                         guarded("a page load", [&] { static_cast<GtkShell*>(self)->load_later_views(); });
                         return G_SOURCE_REMOVE;
                       }, self);
                     }),
                     this);
  }

  // The task runner comes first: the waits of the sleeper and the requests of the HTTP
  // client end early on its stop.
  tasks_ = std::make_unique<ThreadTaskRunner>();
  shortcuts_ = make_x11_shortcut_service([this](const Shortcut& s, ShortcutState st) {
    // Once the program is ending, presses start nothing.
    if (shortcut_handler_ && !end_.ending()) shortcut_handler_(*this, s, st);
  });
  keyboard_ = make_xtest_keyboard_factory();
  focus_ = make_x11_focus_service();
  accessibility_ = make_atspi_accessibility();
  clipboard_ = make_x11_clipboard(tasks_->stop_token());
  sleeper_ = std::make_unique<ThreadSleeper>(tasks_->stop_token());
  http_ = make_curl_http_factory(tasks_->stop_token());
  // The same path as the restart's: the installed program names itself, wherever it was built.
  autostart_ = make_xdg_autostart(running_program_path());
  tray_ = make_sni_tray([](const TrayMenuEvent&) {}, [](const TrayIconEvent&) {});

  if (setup_hook_) {
    Status setup = setup_hook_(*this);
    if (!setup) {
      std::fprintf(stderr, "%s\n", setup_failure_message(setup.error()).c_str());
      return kFatalExit;
    }
  }

  // The session's signals (a logout, a terminal's Ctrl+C or hang-up) end the program as
  // "Salir" does: the flow is cut short and puts the user's clipboard back before the
  // services go.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(signal, +[](gpointer self) -> gboolean {
      static_cast<GtkShell*>(self)->end_.end(0);
      return G_SOURCE_CONTINUE;
    }, this);
  }
  end_.run_loop();
  const bool clean = end_services();
  return end_.finish(clean);
}

void GtkShell::load_later_views() {
  if (later_views_loaded_) return;
  later_views_loaded_ = true;
  for (std::size_t i = 1; i < windows_.size(); ++i) windows_[i]->load();
}

void GtkShell::web_process_ended(const char* why) {
  using namespace std::chrono_literals;
  // Every view of the process tells its end; one reload serves them all.
  if (end_.ending() || reload_source_ != 0) return;
  // Calm for a minute since the last reload: at once. Otherwise each end waits twice as
  // long as the one before, up to a minute, so a process that dies at start costs little.
  constexpr std::chrono::milliseconds kCalm = 60s, kFirstWait = 1s, kLongestWait = 60s;
  const auto now = std::chrono::steady_clock::now();
  if (last_reload_ == std::chrono::steady_clock::time_point{} || now - last_reload_ > kCalm) reload_delay_ = 0ms;
  else reload_delay_ = reload_delay_ == 0ms ? kFirstWait : std::min(reload_delay_ * 2, kLongestWait);
  std::fprintf(stderr, "nimbrel: the pages' web process %s; the pages are loaded again in %lld ms\n", why,
               static_cast<long long>(reload_delay_.count()));
  reload_source_ = g_timeout_add(static_cast<guint>(reload_delay_.count()), +[](gpointer self) -> gboolean {
    guarded("a reload of the pages", [&] { static_cast<GtkShell*>(self)->reload_views(); });
    return G_SOURCE_REMOVE;
  }, this);
}

void GtkShell::reload_views() {
  reload_source_ = 0;
  if (end_.ending()) return;
  last_reload_ = std::chrono::steady_clock::now();
  // All at once: the web process that ended may have told only some of the views. What
  // the pages find at their start is taken afresh (the settings file may have changed).
  later_views_loaded_ = true;
  for (auto& w : windows_) {
    forget_page_listeners(w->label());
    w->reload(page_start_answers(w->label()));
  }
}

Status GtkShell::watch_file(const std::string& path, std::function<void()> changed) {
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GError* error = nullptr;
  GFileMonitor* monitor = g_file_monitor_file(file.get(), G_FILE_MONITOR_NONE, nullptr, &error);
  if (!monitor) return err(take_error_message(error, "cannot watch " + path));
  auto& watch = file_watches_.emplace_back(std::make_unique<FileWatch>(FileWatch{monitor, std::move(changed)}));
  g_signal_connect(monitor, "changed",
                   G_CALLBACK(+[](GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer data) {
                     // A write in place ends in CHANGES_DONE_HINT, a replacement (a rename over
                     // the file, as this program and most editors save) in CREATED.
                     if (event != G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT && event != G_FILE_MONITOR_EVENT_CREATED &&
                         event != G_FILE_MONITOR_EVENT_DELETED)
                       return;
                     guarded("a file change", [&] { static_cast<FileWatch*>(data)->changed(); });
                   }),
                   watch.get());
  return ok();
}

void GtkShell::end_file_watches() {
  for (auto& watch : file_watches_) {
    g_signal_handlers_disconnect_by_data(watch->monitor, watch.get());
    g_file_monitor_cancel(watch->monitor);
    g_object_unref(watch->monitor);
  }
  file_watches_.clear();
}

Result<Monitor> GtkShell::primary_monitor() { return linux_backend::primary_monitor(); }

Result<Monitor> GtkShell::monitor_from_point(double x, double y) { return linux_backend::monitor_from_point(x, y); }

Result<PointerPosition> GtkShell::cursor_position() { return linux_backend::cursor_position(); }

Status GtkShell::emit_all(std::string_view event, const Json& payload) {
  if (!valid_event_name(event)) return err(kBadEventName);
  const std::string message = emit_message(event, payload);
  Status out = ok();
  for (auto& w : windows_)
    if (Status s = w->call_function(kEmitFunctionBody, message); !s && out) out = std::move(s);
  return out;
}

Status GtkShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (!valid_event_name(event)) return err(kBadEventName);
  const std::string message = emit_message(event, payload);
  for (auto& w : windows_)
    if (w->label() == label) return w->call_function(kEmitFunctionBody, message);
  return ok();
}

void GtkShell::restart() { (void)end_.restart(args_, [this] { return end_services(); }); }

void GtkShell::exit(int code) {
  (void)run_on_main([&] { end_.end(code); });
}

bool GtkShell::end_services() {
  if (reload_source_ != 0) g_source_remove(reload_source_);
  reload_source_ = 0;
  end_file_watches();
  if (services_ended_) return true;
  stop_main_loop_calls();
  if (tasks_ && !tasks_->stop(ThreadTaskRunner::kStopBound)) return false;
  services_ended_ = true;
  // Newest first; the task runner, made first, goes with the shell.
  tray_.reset();
  autostart_.reset();
  http_.reset();
  sleeper_.reset();
  clipboard_.reset();
  accessibility_.reset();
  focus_.reset();
  keyboard_.reset();
  shortcuts_.reset();
  return true;
}

Result<std::string> GtkShell::config_dir() {
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return err("no config dir");
    base = std::string(home) + "/.config";
  }
  return base + "/" + context_.config->identifier;
}

}  // namespace nim::linux_backend
