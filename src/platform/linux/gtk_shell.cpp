#include "platform/linux/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/linux/x11.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/linux/backends.h"
#include "platform/linux/main_thread.h"

namespace nim::linux_backend {
namespace {

class ThreadSleeper final : public Sleeper {
 public:
  void sleep_ms(unsigned ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// Until the embedded pages are served, each view shows this page.
constexpr const char* kPlaceholderPage =
    "<!doctype html><html><head><meta charset=\"UTF-8\"></head>"
    "<body style=\"background:transparent\"><div id=\"root\"></div></body></html>";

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

}  // namespace

class GtkWindowHost final : public Window, public std::enable_shared_from_this<GtkWindowHost> {
 public:
  GtkWindowHost(GtkShell& shell, const WindowConfig& config) : shell_(shell), label_(config.label) {}

  const std::string& label() const override { return label_; }

  void create(const WindowConfig& c, WebKitWebView* related, const std::optional<RgbaImage>& icon) {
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

    view_ = WEBKIT_WEB_VIEW(related ? webkit_web_view_new_with_related_view(related) : webkit_web_view_new());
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
    webkit_web_view_load_html(view_, kPlaceholderPage, "nimbrel://localhost/");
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
    run_on_main([&] { gtk_widget_show(GTK_WIDGET(window_)); });
    return ok();
  }

  Status hide() override {
    run_on_main([&] { gtk_widget_hide(GTK_WIDGET(window_)); });
    return ok();
  }

  Status set_focus() override {
    run_on_main([&] { gtk_window_present_with_time(window_, GDK_CURRENT_TIME); });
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

GtkShell::GtkShell(std::vector<std::string> args) : args_(std::move(args)) {}
GtkShell::~GtkShell() = default;

void GtkShell::register_link_opener(bool page_link_handling) {
  link_opener_ = true;
  link_page_handling_ = page_link_handling;
}
void GtkShell::register_updater() { updater_ = true; }
void GtkShell::register_process_control() { process_control_ = true; }
void GtkShell::register_notifications() { notifications_ = true; }
void GtkShell::register_global_shortcut(ShortcutHandler handler) { shortcut_handler_ = std::move(handler); }
void GtkShell::set_command_dispatcher(CommandDispatcher dispatcher) { dispatcher_ = std::move(dispatcher); }
void GtkShell::set_setup_hook(SetupHook hook) { setup_hook_ = std::move(hook); }
void GtkShell::add_window_event_handler(WindowEventHandler handler) {
  window_event_handlers_.push_back(std::move(handler));
}

void GtkShell::dispatch_window_event(Window& window, const WindowEvent& event) {
  for (auto& h : window_event_handlers_) h(*this, window, event);
}

void GtkShell::dispatch_command_call(CommandCall& call) {
  if (!dispatcher_ || !dispatcher_(*this, call)) call.respond(err("Command " + call.name + " not found"));
}

Result<int> GtkShell::build_and_run(AppContext context) {
  context_ = std::move(context);
  if (!gtk_init_check(nullptr, nullptr)) return err("failed to initialize GTK: cannot open display");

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

  WebKitWebView* first = nullptr;
  for (const auto& wc : context_.config->windows) {
    if (!wc.create) continue;
    auto host = std::make_shared<GtkWindowHost>(*this, wc);
    host->create(wc, first, context_.default_window_icon);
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

Status GtkShell::emit_all(std::string_view event, const Json& payload) {
  const std::string script = "window.__nimbrel&&window.__nimbrel._emit(" +
                             to_json_text(Json{{"event", std::string(event)}, {"payload", payload}}) + ")";
  for (auto& w : windows_) w->evaluate(script);
  return ok();
}

Status GtkShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  const std::string script = "window.__nimbrel&&window.__nimbrel._emit(" +
                             to_json_text(Json{{"event", std::string(event)}, {"payload", payload}}) + ")";
  for (auto& w : windows_)
    if (w->label() == label) w->evaluate(script);
  return ok();
}

void GtkShell::restart() {
  std::vector<char*> argv;
  std::string self = program_path();
  argv.push_back(self.data());
  for (std::size_t i = 1; i < args_.size(); ++i) argv.push_back(args_[i].data());
  argv.push_back(nullptr);
  g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
  std::_Exit(0);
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
