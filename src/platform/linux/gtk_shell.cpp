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
#include <unistd.h>

#include "platform/linux/backends.h"
#include "platform/linux/c_entry.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/drawing_mode.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/page_bridge.h"
#include "platform/linux/page_services.h"
#include "platform/linux/process.h"
#include "platform/linux/x11_focus.h"
#include "common/files.h"
#include "shell/permissions.h"

namespace nim::linux_backend {
namespace {

GObjectPtr<GdkPixbuf> pixbuf_from_rgba(const RgbaImage& img) {
  if (img.rgba.size() != static_cast<std::size_t>(img.width) * img.height * 4 || img.width == 0) return nullptr;
  std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(g_bytes_new(img.rgba.data(), img.rgba.size()),
                                                          &g_bytes_unref);
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                         static_cast<int>(img.width), static_cast<int>(img.height),
                                                         static_cast<int>(img.width * 4)));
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

// The one answer to a page call; used and released on the main loop only.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PageReply() {
    // Let go off the loop's thread only when the loop has ended and the call could not be
    // answered; the process is ending, and WebKit's objects are not touched there.
    if (!on_main_thread()) return;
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
    resizable_ = c.resizable;
    logical_width_ = c.width;
    logical_height_ = c.height;
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    held_window_ = ref_object(window_);
    gtk_window_set_title(window_, c.title.c_str());
    gtk_window_set_decorated(window_, c.decorations);
    // A fixed size is kept by size hints (fix_size_hints), not by GTK's own non-resizable
    // mode: that one sizes the window to its view's natural size, which a web view reports as
    // the size it had last, so a fixed-size window could never shrink.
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
    if (icon)
      if (GObjectPtr<GdkPixbuf> pb = pixbuf_from_rgba(*icon)) gtk_window_set_icon(window_, pb.get());

    // Each view has its own content manager: its document-start script carries its own label.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    held_content_.reset(content);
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
                       guarded("a page call", [&] { host->shell_.handle_page_message(*host, value, reply); });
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
    held_view_ = ref_object(view_);
    confine_view(view_);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       // A new document has no subscriptions yet.
                       if (event != WEBKIT_LOAD_COMMITTED) return;
                       auto* host = static_cast<GtkWindowHost*>(self);
                       guarded("a page load", [&] { host->shell_.forget_page_listeners(host->label_); });
                     }),
                     this);
    if (c.transparent) {
      GdkRGBA clear = {0, 0, 0, 0};
      webkit_web_view_set_background_color(view_, &clear);
    }
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(c.width), static_cast<int>(c.height));
    gtk_window_set_default_size(window_, static_cast<int>(c.width), static_cast<int>(c.height));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       return guarded("a close request", FALSE, [&] { return static_cast<GtkWindowHost*>(self)->on_delete(); });
                     }),
                     this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       guarded("a focus change", [&] { static_cast<GtkWindowHost*>(self)->on_focus(true); });
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       // GDK also reports a keyboard grab by another program as a focus loss;
                       // the window has lost the focus only when the X input focus has left it.
                       guarded("a focus change", [&] {
                         auto* host = static_cast<GtkWindowHost*>(self);
                         if (!input_focus_within(host->window_)) host->on_focus(false);
                       });
                       return FALSE;
                     }),
                     this);

    // Whatever destroys the window (a close that nobody prevents, say), the host lets go
    // of it there, and later calls answer an error.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       guarded("a window's end", [&] { static_cast<GtkWindowHost*>(self)->on_destroyed(); });
                     }),
                     this);

    // Realize now so the X window exists with its hints while it is still hidden.
    gtk_widget_realize(GTK_WIDGET(window_));
    set_initial_wm_state(c);
    fix_size_hints();
  }

  void load() {
    if (view_) webkit_web_view_load_uri(view_, kStartUrl);
  }

  ~GtkWindowHost() override { release(); }

  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return window_; }

  Result<Monitor> current_monitor() override {
    std::optional<Monitor> m;
    if (Status s = on_window([&] {
          GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
          if (!gw) return;
          if (GdkMonitor* mon = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw)) m = monitor_of(mon);
        });
        !s)
      return std::move(s).take_error();
    if (!m) return err("no current monitor");
    return *m;
  }

  Result<PhysicalSize> outer_size() override {
    PhysicalSize s;
    if (Status ran = on_window([&] {
          int w = 0, h = 0;
          gtk_window_get_size(window_, &w, &h);
          const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
          s.width = static_cast<std::uint32_t>(w * scale);
          s.height = static_cast<std::uint32_t>(h * scale);
        });
        !ran)
      return std::move(ran).take_error();
    return s;
  }

  Result<PhysicalPosition> outer_position() override {
    PhysicalPosition p;
    if (Status ran = on_window([&] {
          int x = 0, y = 0;
          gtk_window_get_position(window_, &x, &y);
          const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
          p.x = x * scale;
          p.y = y * scale;
        });
        !ran)
      return std::move(ran).take_error();
    return p;
  }

  Result<bool> is_visible() override {
    bool v = false;
    if (Status ran = on_window([&] { v = gtk_widget_get_visible(GTK_WIDGET(window_)); }); !ran)
      return std::move(ran).take_error();
    return v;
  }

  Status set_position(PhysicalPosition p) override {
    return on_window([&] {
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
      gtk_window_move(window_, p.x / scale, p.y / scale);
      // GTK skips a move to where it last put the window, even when another program has
      // moved it since; the X window is moved as well.
      if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_move(gw, p.x / scale, p.y / scale);
    });
  }

  Status set_logical_size(double width, double height) override {
    return on_window([&] {
      logical_width_ = width;
      logical_height_ = height;
      const int w = to_i32(std::round(width)), h = to_i32(std::round(height));
      gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
      gtk_window_resize(window_, w, h);
      fix_size_hints();
      // GTK configures the X window to the new size before it maps it.
      if (show_when_sized_) {
        show_when_sized_ = false;
        gtk_widget_show(GTK_WIDGET(window_));
      }
    });
  }

  Status show() override {
    return on_window([&] {
      show_when_sized_ = false;
      gtk_widget_show(GTK_WIDGET(window_));
    });
  }

  Status show_when_sized() override {
    return on_window([&] { show_when_sized_ = !gtk_widget_get_visible(GTK_WIDGET(window_)); });
  }

  Status hide() override {
    return on_window([&] {
      show_when_sized_ = false;
      gtk_widget_hide(GTK_WIDGET(window_));
    });
  }

  Status set_focus() override {
    return on_window([&] {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
      const guint32 time = (gw && GDK_IS_X11_WINDOW(gw)) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
      gtk_window_present_with_time(window_, time);
    });
  }

  Status evaluate(const std::string& script) {
    return on_window([&] {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }
 private:
  static constexpr const char* kWindowGone = "the window has been destroyed";

  // Runs `op` on the main loop while the window lives; an error once it is gone or when
  // the loop has ended.
  Status on_window(const std::function<void()>& op) {
    bool alive = false;
    Status ran = run_on_main([&] {
      alive = window_ != nullptr;
      if (alive) op();
    });
    if (!ran) return ran;
    if (!alive) return err(kWindowGone);
    return ok();
  }

  void on_destroyed() {
    release();
    shell_.forget_page_listeners(label_);
    // A first window gone before its page loaded leaves the others waiting otherwise.
    shell_.load_later_views();
  }

  // Disconnects every handler that carries this host and drops the references; on the
  // main loop's thread only.
  void release() {
    if (!window_) return;
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(held_content_.get(), this);
    window_ = nullptr;
    view_ = nullptr;
    held_view_.reset();
    held_content_.reset();
    held_window_.reset();
  }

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
    GdkGeometry g{};
    g.min_width = g.max_width = to_i32(std::round(logical_width_));
    g.min_height = g.max_height = to_i32(std::round(logical_height_));
    gtk_window_set_geometry_hints(window_, nullptr, &g, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_)))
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
  // Null once the window is gone; the references below keep the objects until then.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GObjectPtr<GtkWindow> held_window_;
  GObjectPtr<WebKitWebView> held_view_;
  GObjectPtr<WebKitUserContentManager> held_content_;
  double logical_width_ = 0, logical_height_ = 0;
  bool resizable_ = true;
  bool show_when_sized_ = false;  // main loop only
};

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
                          if (Status asked = request_restart(); !asked) return std::move(asked).take_error();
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

void GtkShell::register_page_service(std::string name, PageService service) {
  services_[std::move(name)] = std::move(service);
}

void GtkShell::add_page_listen_handler(PageListenHandler handler) {
  // Before the loop runs this happens at once; a handler added after it has ended is dropped.
  (void)run_on_main([&] { listen_handlers_.push_back(std::move(handler)); });
}

void* GtkShell::native_web_view(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w->view();
  return nullptr;
}

std::vector<GtkShell::PageListener> GtkShell::page_listeners() {
  std::vector<PageListener> out;
  (void)run_on_main([&] { out = listeners_; });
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
  // A service that blocks runs as a task; its answer goes back through the main loop.
  Status started = tasks_->spawn([this, handler = it->second.handler, call = std::move(call), reply]() mutable {
    Result<Json> answer = err("the call failed");
    try {
      answer = handler(*this, call);
    } catch (const std::exception& e) {
      answer = err(e.what());
    } catch (...) {
    }
    post_to_main([reply = std::move(reply), answer = std::move(answer)] { reply->send(answer); });
  });
  if (!started) reply->send(std::move(started).take_error());
}

void GtkShell::dispatch_window_event(Window& window, const WindowEvent& event) {
  for (auto& h : window_event_handlers_) h(*this, window, event);
}

void GtkShell::dispatch_command_call(CommandCall& call) {
  if (!dispatcher_ || !dispatcher_(*this, call)) call.respond(err("Command " + call.name + " not found"));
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
    host->create(wc, first, context_.default_window_icon, link_opener_ && link_page_handling_, mode);
    if (!first) {
      first = host->view();
      host->load();
    }
    if (wc.visible) gtk_widget_show(GTK_WIDGET(host->gtk_window()));
    windows_.push_back(std::move(host));
  }
  // One web process runs the pages of all views on one thread: the first window's page, the
  // one shown at start, loads alone, the others once it has loaded.
  if (windows_.size() > 1) {
    g_signal_connect(first, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       g_signal_handlers_disconnect_by_data(view, self);
                       guarded("a page load", [&] { static_cast<GtkShell*>(self)->load_later_views(); });
                     }),
                     this);
  } else {
    load_later_views();
  }

  // The task runner comes first: the waits of the sleeper and the requests of the HTTP
  // client end early on its stop.
  tasks_ = std::make_unique<ThreadTaskRunner>();
  shortcuts_ = make_x11_shortcut_service([this](const Shortcut& s, ShortcutState st) {
    // Once the program is ending, presses start nothing.
    if (shortcut_handler_ && !ending_) shortcut_handler_(*this, s, st);
  });
  keyboard_ = make_xtest_keyboard_factory();
  clipboard_ = make_x11_clipboard();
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

  if (!ending_) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  const bool clean = end_services();
  if (restart_pending_) {
    if (Status spawned = spawn_program(restart_program_, restart_args_); !spawned)
      std::fprintf(stderr, "nimbrel: %s\n", spawned.error().c_str());
  }
  if (!clean) {
    // A task that does not end still uses the services: the process ends around it.
    std::fprintf(stderr, "nimbrel: a task was still running at the end; it is not waited for\n");
    std::fflush(stderr);
    std::_Exit(exit_code_);
  }
  return exit_code_;
}

void GtkShell::load_later_views() {
  if (later_views_loaded_) return;
  later_views_loaded_ = true;
  for (std::size_t i = 1; i < windows_.size(); ++i) windows_[i]->load();
}

std::shared_ptr<Window> GtkShell::window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

Result<Monitor> GtkShell::primary_monitor() {
  std::optional<Monitor> m;
  if (Status ran = run_on_main([&] {
        if (GdkDisplay* d = gdk_display_get_default())
          if (GdkMonitor* mon = gdk_display_get_primary_monitor(d)) m = monitor_of(mon);
      });
      !ran)
    return std::move(ran).take_error();
  if (!m) return err("no primary monitor");
  return *m;
}

Result<Monitor> GtkShell::monitor_from_point(double x, double y) {
  std::optional<Monitor> found;
  if (Status ran = run_on_main([&] {
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return;
        for (int i = 0; i < gdk_display_get_n_monitors(d) && !found; ++i) {
          const Monitor m = monitor_of(gdk_display_get_monitor(d, i));
          if (x >= m.x && y >= m.y && x < static_cast<double>(m.x) + m.width &&
              y < static_cast<double>(m.y) + m.height)
            found = m;
        }
      });
      !ran)
    return std::move(ran).take_error();
  if (!found) return err("no monitor at that point");
  return *found;
}

Result<PointerPosition> GtkShell::cursor_position() {
  std::optional<PointerPosition> p;
  if (Status ran = run_on_main([&] {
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
      !ran)
    return std::move(ran).take_error();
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
  Status out = ok();
  for (auto& w : windows_)
    if (Status s = w->evaluate(script); !s && out) out = std::move(s);
  return out;
}

Status GtkShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (!valid_event_name(event)) return err(kBadEventName);
  const std::string script = emit_script(event, payload);
  for (auto& w : windows_)
    if (w->label() == label) return w->evaluate(script);
  return ok();
}

void GtkShell::restart() { (void)request_restart(); }

Status GtkShell::request_restart() {
  // running_program_path stays right once an update has been renamed over the program file
  // (/proc/self/exe then names the deleted old file). When there is no program to start,
  // this process keeps running.
  Result<std::string> self = running_program_path();
  if (!self) return err("No se pudo reiniciar: " + self.error());
  if (::access(self->c_str(), X_OK) != 0) return err("No se pudo reiniciar: " + system_error_text(errno));
  // With the loop running, the new process is started once the loop has ended and this
  // one has let go of its hotkeys and the clipboard.
  bool deferred = false;
  Status asked = run_on_main([&] {
    restart_program_ = *self;
    restart_args_.assign(args_.begin() + (args_.empty() ? 0 : 1), args_.end());
    if (!loop_running_) return;
    restart_pending_ = true;
    deferred = true;
    end_loop(0);
  });
  if (!asked || deferred) return asked;
  // No loop to leave: the new process is started now and this one ends.
  if (Status spawned = spawn_program(restart_program_, restart_args_); !spawned) return spawned;
  (void)end_services();
  std::fflush(nullptr);
  std::_Exit(0);
}

void GtkShell::exit(int code) {
  (void)run_on_main([&] { end_loop(code); });
}

void GtkShell::end_loop(int code) {
  exit_code_ = code;
  ending_ = true;
  if (loop_running_) gtk_main_quit();
}

bool GtkShell::end_services() {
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
