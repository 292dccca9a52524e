#include "platform/linux/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/linux/x11.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/linux/backends.h"
#include "platform/linux/drawing_mode.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/page_bridge.h"
#include "platform/linux/page_services.h"
#include "platform/linux/process.h"
#include "shell/permissions.h"

namespace nim::linux_backend {
namespace {

class ThreadSleeper final : public Sleeper {
 public:
  void sleep_ms(unsigned ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

GdkPixbuf* pixbuf_from_rgba(const RgbaImage& img) {
  if (img.rgba.size() != static_cast<std::size_t>(img.width) * img.height * 4 || img.width == 0) return nullptr;
  GBytes* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                                            static_cast<int>(img.height), static_cast<int>(img.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

Monitor monitor_of(GdkMonitor* m) {
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  const int scale = gdk_monitor_get_scale_factor(m);
  Monitor out;
  out.x = r.x * scale;
  out.y = r.y * scale;
  out.width = static_cast<std::uint32_t>(r.width * scale);
  out.height = static_cast<std::uint32_t>(r.height * scale);
  out.scale_factor = scale;
  return out;
}

// Queues work on the main loop without waiting for it.
void post_to_main(std::function<void()> work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The one answer to a page call; used and released on the main loop only.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PageReply() {
    if (!sent_) webkit_script_message_reply_return_error_message(reply_, "the call was not answered");
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  void send(const Result<Json>& answer) {
    if (sent_) return;
    sent_ = true;
    if (answer) {
      const std::string text = to_json_text(*answer);
      JSCValue* v = jsc_value_new_from_json(context_, text.c_str());
      webkit_script_message_reply_return_value(reply_, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(reply_, answer.error().c_str());
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
};

constexpr const char* kBadEventName = "only alphanumeric, '-', '/', ':' and '_' are permitted in event names";

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

}  // namespace

class GtkWindowHost final : public Window, public std::enable_shared_from_this<GtkWindowHost> {
 public:
  GtkWindowHost(GtkShell& shell, const WindowConfig& config) : shell_(shell), label_(config.label) {}

  const std::string& label() const override { return label_; }

  void create(const WindowConfig& c, WebKitWebView* related, const std::optional<RgbaImage>& icon,
              bool link_handling, DrawingMode drawing) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, c.title.c_str());
    gtk_window_set_decorated(window_, c.decorations);
    gtk_window_set_resizable(window_, c.resizable);
    gtk_window_set_keep_above(window_, c.always_on_top);
    gtk_window_set_skip_taskbar_hint(window_, c.skip_taskbar);
    gtk_window_set_skip_pager_hint(window_, c.skip_taskbar);
    gtk_window_set_accept_focus(window_, c.focus);
    gtk_window_set_focus_on_map(window_, c.focus);
    gtk_window_set_deletable(window_, c.closable);
    if (c.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    if (c.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), visual);
      gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    }
    if (icon) {
      if (GdkPixbuf* pb = pixbuf_from_rgba(*icon)) {
        gtk_window_set_icon(window_, pb);
        g_object_unref(pb);
      }
    }

    // Each view has its own content manager: its document-start script carries its own label.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script = page_bridge_script(label_, link_handling);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    mark_documents_for(drawing, content);
    g_signal_connect(content, "script-message-with-reply-received::nimbrel",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       auto* host = static_cast<GtkWindowHost*>(self);
                       host->shell_.handle_page_message(*host, value, reply);
                       return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
    if (related) {
      view_ = WEBKIT_WEB_VIEW(
          g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content, nullptr));
    } else {
      view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    }
    g_object_unref(content);
    confine_view(view_);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       // A new document has no subscriptions yet.
                       if (event == WEBKIT_LOAD_COMMITTED) {
                         auto* host = static_cast<GtkWindowHost*>(self);
                         host->shell_.forget_page_listeners(host->label_);
                       }
                     }),
                     this);
    if (c.transparent) {
      GdkRGBA clear = {0, 0, 0, 0};
      webkit_web_view_set_background_color(view_, &clear);
    }
    resizable_ = c.resizable;
    logical_width_ = c.width;
    logical_height_ = c.height;
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(c.width), static_cast<int>(c.height));
    gtk_window_set_default_size(window_, static_cast<int>(c.width), static_cast<int>(c.height));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       return static_cast<GtkWindowHost*>(self)->on_delete();
                     }),
                     this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkWindowHost*>(self)->on_focus(true);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkWindowHost*>(self)->on_focus(false);
                       return FALSE;
                     }),
                     this);

    // Realize now so the X window exists with its hints while it is still hidden.
    gtk_widget_realize(GTK_WIDGET(window_));
    set_initial_wm_state(c);
    fix_size_hints();
    webkit_web_view_load_uri(view_, kStartUrl);
  }

  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return window_; }

  Result<Monitor> current_monitor() override {
    std::optional<Monitor> m;
    run_on_main([&] {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
      if (!gw) return;
      if (GdkMonitor* mon = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw)) m = monitor_of(mon);
    });
    if (!m) return err("no current monitor");
    return *m;
  }

  Result<PhysicalSize> outer_size() override {
    PhysicalSize s;
    run_on_main([&] {
      int w = 0, h = 0;
      gtk_window_get_size(window_, &w, &h);
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
      s.width = static_cast<std::uint32_t>(w * scale);
      s.height = static_cast<std::uint32_t>(h * scale);
    });
    return s;
  }

  Result<PhysicalPosition> outer_position() override {
    PhysicalPosition p;
    run_on_main([&] {
      int x = 0, y = 0;
      gtk_window_get_position(window_, &x, &y);
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
      p.x = x * scale;
      p.y = y * scale;
    });
    return p;
  }

  Result<bool> is_visible() override {
    bool v = false;
    run_on_main([&] { v = gtk_widget_get_visible(GTK_WIDGET(window_)); });
    return v;
  }

  Status set_position(PhysicalPosition p) override {
    run_on_main([&] {
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
      gtk_window_move(window_, p.x / scale, p.y / scale);
    });
    return ok();
  }

  Status set_logical_size(double width, double height) override {
    run_on_main([&] {
      logical_width_ = width;
      logical_height_ = height;
      const int w = to_i32(std::round(width)), h = to_i32(std::round(height));
      gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
      gtk_window_resize(window_, w, h);
      fix_size_hints();
    });
    return ok();
  }

  Status show() override {
    run_on_main([&] {
      gtk_widget_show(GTK_WIDGET(window_));
      // A size set while the window was hidden is not laid out by GTK until the window is
      // shown, and it may come up at its earlier size; the size is asked for again now.
      if (resizable_) return;
      const int w = to_i32(std::round(logical_width_)), h = to_i32(std::round(logical_height_));
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
      if (!gw || (gdk_window_get_width(gw) == w && gdk_window_get_height(gw) == h)) return;
      gtk_window_resize(window_, w, h);
      gdk_window_resize(gw, w, h);
    });
    return ok();
  }

  Status hide() override {
    run_on_main([&] { gtk_widget_hide(GTK_WIDGET(window_)); });
    return ok();
  }

  Status set_focus() override {
    run_on_main([&] {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
      const guint32 time = (gw && GDK_IS_X11_WINDOW(gw)) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
      gtk_window_present_with_time(window_, time);
    });
    return ok();
  }

  void evaluate(const std::string& script) {
    run_on_main([&] { webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr); });
  }

 private:
  gboolean on_delete() {
    bool prevent = false;
    WindowEvent e{WindowEventKind::CloseRequested, &prevent};
    shell_.dispatch_window_event(*this, e);
    return prevent ? TRUE : FALSE;
  }

  void on_focus(bool focused) {
    WindowEvent e{focused ? WindowEventKind::Focused : WindowEventKind::Unfocused, nullptr};
    shell_.dispatch_window_event(*this, e);
  }

  // A window the user cannot resize says so in its size hints (minimum = maximum); they are
  // written to the X window at once so they hold before the first map too.
  void fix_size_hints() {
    if (resizable_) return;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw) return;
    GdkGeometry g{};
    g.min_width = g.max_width = to_i32(std::round(logical_width_));
    g.min_height = g.max_height = to_i32(std::round(logical_height_));
    gdk_window_set_geometry_hints(gw, &g, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }

  // A client states its window's initial EWMH state itself before the first map; GTK
  // only writes it at map time, so hidden windows would not show their state yet.
  void set_initial_wm_state(const WindowConfig& c) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
    Display* dpy = GDK_WINDOW_XDISPLAY(gw);
    std::vector<Atom> atoms;
    if (c.always_on_top) atoms.push_back(XInternAtom(dpy, "_NET_WM_STATE_ABOVE", False));
    if (c.skip_taskbar) {
      atoms.push_back(XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False));
      atoms.push_back(XInternAtom(dpy, "_NET_WM_STATE_SKIP_PAGER", False));
    }
    XChangeProperty(dpy, GDK_WINDOW_XID(gw), XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    XFlush(dpy);
  }

  GtkShell& shell_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  double logical_width_ = 0, logical_height_ = 0;
  bool resizable_ = true;
};

std::string program_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

GtkShell::GtkShell(std::vector<std::string> args) : args_(std::move(args)) {
  register_page_service("event.listen", {[this](App&, const PageServiceCall& c) { return listen_service(c); }});
  register_page_service("event.unlisten", {[this](App&, const PageServiceCall& c) { return unlisten_service(c); }});
  register_page_service("app.version", {[](App& app, const PageServiceCall&) -> Result<Json> {
                          return Json(app.context().config->version);
                        }});
}
GtkShell::~GtkShell() = default;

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
  register_page_service("process.restart", {[](App& app, const PageServiceCall&) -> Result<Json> {
                          app.restart();
                          // restart returns only when the new process could not be started.
                          return err("No se pudo reiniciar");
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

void GtkShell::register_page_service(std::string name, PageService service) {
  services_[std::move(name)] = std::move(service);
}

void GtkShell::add_page_listen_handler(PageListenHandler handler) {
  run_on_main([&] { listen_handlers_.push_back(std::move(handler)); });
}

void* GtkShell::native_web_view(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w->view();
  return nullptr;
}

std::vector<GtkShell::PageListener> GtkShell::page_listeners() {
  std::vector<PageListener> out;
  run_on_main([&] { out = listeners_; });
  return out;
}

void GtkShell::forget_page_listeners(const std::string& label) {
  std::erase_if(listeners_, [&](const PageListener& l) { return l.label == label; });
  page_events().page_replaced(label);
}

Result<Json> GtkShell::listen_service(const PageServiceCall& call) {
  Result<std::string> event = call.arguments().string("event");
  if (!event) return std::move(event).take_error();
  if (!valid_event_name(*event)) return err(kBadEventName);
  const std::uint32_t id = ++next_listener_id_;
  listeners_.push_back({call.window_label, *event, id});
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
  std::erase_if(listeners_, [&](const PageListener& l) {
    return l.label == call.window_label && l.event == *event && l.id == *id;
  });
  return Json(nullptr);
}

Result<Json> GtkShell::open_url_service(const PageServiceCall& call) {
  Result<std::string> url = call.arguments().string("url");
  if (!url) return std::move(url).take_error();
  if (!url_in_scope(context_.permissions, *url)) return err("Not allowed to open url " + *url);
  // The desktop's default handler for the scheme, started directly (no shell).
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "failed to open url";
    if (error) g_error_free(error);
    return err(text);
  }
  return Json(nullptr);
}

void GtkShell::handle_page_message(GtkWindowHost& host, void* value_ptr, void* reply_ptr) {
  auto* value = static_cast<JSCValue*>(value_ptr);
  auto reply = std::make_shared<PageReply>(static_cast<WebKitScriptMessageReply*>(reply_ptr),
                                           jsc_value_get_context(value));
  if (!jsc_value_is_object(value)) {
    reply->send(err("invalid page call"));
    return;
  }
  JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
  JSCValue* args = jsc_value_object_get_property(value, "args");
  const bool named = jsc_value_is_string(cmd);
  std::string name;
  if (named) {
    char* text = jsc_value_to_string(cmd);
    name = text;
    g_free(text);
  }
  JSCValue* bytes_flag = jsc_value_object_get_property(value, "bytes");
  const bool bytes = jsc_value_to_boolean(bytes_flag) || jsc_value_is_array_buffer(args) || jsc_value_is_typed_array(args);
  g_object_unref(bytes_flag);
  Json json_args = Json::object();
  if (!bytes && !jsc_value_is_undefined(args)) {
    if (char* text = jsc_value_to_json(args, 0)) {
      json_args = Json::parse(text, nullptr, false);
      if (json_args.is_discarded()) json_args = nullptr;
      g_free(text);
    } else {
      json_args = nullptr;
    }
  }
  g_object_unref(cmd);
  g_object_unref(args);
  if (!named) {
    reply->send(err("invalid page call"));
    return;
  }

  const char* uri = webkit_web_view_get_uri(host.view());
  const std::string origin = origin_of(uri ? uri : "");
  const std::string& label = host.label();
  if (Status allowed = check_page_call(context_.permissions, name, label, label, origin); !allowed) {
    reply->send(std::move(allowed).take_error());
    return;
  }

  if (is_app_command_name(name)) {
    CommandCall call;
    call.name = name;
    call.args = std::move(json_args);
    call.bytes_payload = bytes;
    call.window_label = label;
    call.respond = [reply](Result<Json> answer) { reply->send(answer); };
    dispatch_command_call(call);
    return;
  }

  auto it = services_.find(name);
  if (it == services_.end()) {
    reply->send(err("Command " + name + " not found"));
    return;
  }
  PageServiceCall call{name, std::move(json_args), bytes, label};
  if (!it->second.blocking) {
    reply->send(it->second.handler(*this, call));
    return;
  }
  std::thread([this, handler = it->second.handler, call = std::move(call), reply]() mutable {
    Result<Json> answer = err("the call failed");
    try {
      answer = handler(*this, call);
    } catch (const std::exception& e) {
      answer = err(e.what());
    }
    // The reply is answered and released on the main loop.
    run_on_main([&] {
      reply->send(answer);
      reply.reset();
    });
  }).detach();
}

void GtkShell::dispatch_window_event(Window& window, const WindowEvent& event) {
  for (auto& h : window_event_handlers_) h(*this, window, event);
}

void GtkShell::dispatch_command_call(CommandCall& call) {
  if (!dispatcher_ || !dispatcher_(*this, call)) call.respond(err("Command " + call.name + " not found"));
}

Result<int> GtkShell::build_and_run(AppContext context) {
  context_ = std::move(context);
  // Asked beside the rest of start-up; the views need the answer before they load.
  std::future<DrawingMode> drawing = std::async(std::launch::async, detect_drawing_mode);
  if (!gtk_init_check(nullptr, nullptr)) return err("failed to initialize GTK: cannot open display");
  mark_main_thread();
  const DrawingMode mode = drawing.get();
  set_drawing_mode(mode);

  shortcuts_ = make_x11_shortcut_service([this](const Shortcut& s, ShortcutState st) {
    if (shortcut_handler_) shortcut_handler_(*this, s, st);
  });
  keyboard_ = make_xtest_keyboard_factory();
  clipboard_ = make_x11_clipboard();
  sleeper_ = std::make_unique<ThreadSleeper>();
  http_ = make_curl_http_factory();
  tasks_ = std::make_unique<ThreadTaskRunner>();
  autostart_ = make_xdg_autostart(program_path());
  tray_ = make_sni_tray([](const TrayMenuEvent&) {}, [](const TrayIconEvent&) {});

  register_page_scheme(webkit_web_context_get_default(), context_.assets);
  WebKitWebView* first = nullptr;
  for (const auto& wc : context_.config->windows) {
    if (!wc.create) continue;
    auto host = std::make_shared<GtkWindowHost>(*this, wc);
    host->create(wc, first, context_.default_window_icon, link_opener_ && link_page_handling_, mode);
    if (!first) first = host->view();
    if (wc.visible) gtk_widget_show(GTK_WIDGET(host->gtk_window()));
    windows_.push_back(std::move(host));
  }

  if (setup_hook_) {
    Status setup = setup_hook_(*this);
    if (!setup) {
      std::fprintf(stderr, "%s\n", setup_failure_message(setup.error()).c_str());
      return kSetupFailureExit;
    }
  }

  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  return exit_code_;
}

std::shared_ptr<Window> GtkShell::window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

Result<Monitor> GtkShell::primary_monitor() {
  std::optional<Monitor> m;
  run_on_main([&] {
    if (GdkDisplay* d = gdk_display_get_default())
      if (GdkMonitor* mon = gdk_display_get_primary_monitor(d)) m = monitor_of(mon);
  });
  if (!m) return err("no primary monitor");
  return *m;
}

Result<Monitor> GtkShell::monitor_from_point(double x, double y) {
  std::optional<Monitor> found;
  run_on_main([&] {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return;
    for (int i = 0; i < gdk_display_get_n_monitors(d) && !found; ++i) {
      const Monitor m = monitor_of(gdk_display_get_monitor(d, i));
      if (x >= m.x && y >= m.y && x < static_cast<double>(m.x) + m.width && y < static_cast<double>(m.y) + m.height)
        found = m;
    }
  });
  if (!found) return err("no monitor at that point");
  return *found;
}

Result<PointerPosition> GtkShell::cursor_position() {
  std::optional<PointerPosition> p;
  run_on_main([&] {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return;
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    int scale = 1;
    if (GdkMonitor* mon = gdk_display_get_monitor_at_point(d, x, y)) scale = gdk_monitor_get_scale_factor(mon);
    p = PointerPosition{static_cast<double>(x) * scale, static_cast<double>(y) * scale};
  });
  if (!p) return err("failed to get cursor position: no pointer device");
  return *p;
}

namespace {
// The call that delivers one event to a page's listeners; the argument is JSON data.
std::string emit_script(std::string_view event, const Json& payload) {
  return "window.__nimbrel&&window.__nimbrel._emit(" +
         to_json_text(Json{{"event", std::string(event)}, {"payload", payload}}) + ")";
}
}  // namespace

Status GtkShell::emit_all(std::string_view event, const Json& payload) {
  if (!valid_event_name(event)) return err(kBadEventName);
  const std::string script = emit_script(event, payload);
  for (auto& w : windows_) w->evaluate(script);
  return ok();
}

Status GtkShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (!valid_event_name(event)) return err(kBadEventName);
  const std::string script = emit_script(event, payload);
  for (auto& w : windows_)
    if (w->label() == label) w->evaluate(script);
  return ok();
}

void GtkShell::restart() {
  // running_program_path stays right once an update has been renamed over the program file
  // (/proc/self/exe then names the deleted old file). When the new process cannot start,
  // this one keeps running.
  const Result<std::string> self = running_program_path();
  const std::vector<std::string> rest(args_.begin() + (args_.empty() ? 0 : 1), args_.end());
  if (self && spawn_program(*self, rest)) std::_Exit(0);
}

void GtkShell::exit(int code) {
  run_on_main([&] {
    exit_code_ = code;
    if (loop_running_) gtk_main_quit();
  });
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
