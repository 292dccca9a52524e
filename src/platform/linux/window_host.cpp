#include "platform/linux/window_host.h"

#include "platform/linux/x11.h"

#include <climits>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/linux/c_entry.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/monitors.h"
#include "platform/linux/page_bridge.h"
#include "platform/linux/page_channel.h"
#include "platform/linux/x11_focus.h"

namespace nim::linux_backend {
namespace {

constexpr const char* kWindowGone = "the window has been destroyed";

// How long a page that listens may take to size its window after an event; a page answers
// in milliseconds.
constexpr guint kPageAnswerBoundMs = 15000;

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended by the program";
  }
  return "ended";
}
// What a window shown opaque holds before its page draws, and the page's own fill there
// (the style sheet's --opaque-fill).
constexpr GdkRGBA kOpaqueFill = {0xeb / 255.0, 0xec / 255.0, 0xf3 / 255.0, 1.0};
constexpr GdkRGBA kClear = {0, 0, 0, 0};

GObjectPtr<GdkPixbuf> pixbuf_from_rgba(const RgbaImage& img) {
  if (img.rgba.size() != static_cast<std::size_t>(img.width) * img.height * 4 || img.width == 0) return nullptr;
  GBytesPtr bytes(g_bytes_new(img.rgba.data(), img.rgba.size()));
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

}  // namespace

GtkWindowHost::GtkWindowHost(GtkShell& shell, const WindowConfig& config) : shell_(shell), label_(config.label) {}

GtkWindowHost::~GtkWindowHost() { release(); }

void GtkWindowHost::create(const WindowConfig& c, WebKitWebView* related, const std::optional<RgbaImage>& icon,
                           bool link_handling, DrawingMode drawing, const Json& start_answers) {
  resizable_ = c.resizable;
  flat_ = drawing == DrawingMode::flat;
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
  transparent_ = c.transparent;
  screen_ = gtk_widget_get_screen(GTK_WIDGET(window_));
  if (c.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen_)) {
      gtk_widget_set_visual(GTK_WIDGET(window_), visual);
      rgba_visual_ = true;
    }
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  }
  opaque_ = shown_opaque();
  if (icon)
    if (GObjectPtr<GdkPixbuf> pb = pixbuf_from_rgba(*icon)) gtk_window_set_icon(window_, pb.get());

  // Each view has its own content manager: its document-start script carries its own label.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  held_content_.reset(content);
  link_handling_ = link_handling;
  drawing_ = drawing;
  add_start_scripts(start_answers);
  const std::string received = std::string("script-message-with-reply-received::") + kMessageHandler;
  g_signal_connect(content, received.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     guarded("a page call", [&] { static_cast<GtkWindowHost*>(self)->on_page_message(value, reply); });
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
  gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(c.width), static_cast<int>(c.height));
  gtk_window_set_default_size(window_, static_cast<int>(c.width), static_cast<int>(c.height));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  connect_signals();

  // Realize now so the X window exists with its hints while it is still hidden.
  gtk_widget_realize(GTK_WIDGET(window_));
  apply_look();
  set_initial_wm_state(c);
  fix_size_hints();
}

void GtkWindowHost::load() {
  if (view_) webkit_web_view_load_uri(view_, kStartUrl.c_str());
}

void GtkWindowHost::reload(const Json& start_answers) {
  if (!view_) return;
  webkit_user_content_manager_remove_all_scripts(held_content_.get());
  add_start_scripts(start_answers);
  load();
}

// What each document of the view finds at its start: the bridge with the start answers, the
// drawing mode's marks, and the opaque marking as things stand now.
void GtkWindowHost::add_start_scripts(const Json& start_answers) {
  WebKitUserContentManager* content = held_content_.get();
  add_document_start_script(content, page_bridge_script(label_, link_handling_, start_answers));
  mark_documents_for(drawing_, content);
  opaque_at_document_start_ = opaque_;
  if (opaque_) add_document_start_script(content, opaque_marking_script(true));
}

void GtkWindowHost::end_web_process() {
  if (view_) webkit_web_view_terminate_web_process(view_);
}

void GtkWindowHost::connect_signals() {
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     // A new document has no subscriptions yet.
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     auto* host = static_cast<GtkWindowHost*>(self);
                     guarded("a page load", [&] {
                       host->shell_.forget_page_listeners(host->label_);
                       // The document-start script marks as things stood when the view was made.
                       if (host->opaque_ != host->opaque_at_document_start_)
                         (void)host->evaluate(opaque_marking_script(host->opaque_));
                     });
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     guarded("a web process's end", [&] {
                       auto* host = static_cast<GtkWindowHost*>(self);
                       host->stop_watching_page_answer();
                       host->shell_.web_process_ended(termination_text(reason));
                     });
                   }),
                   this);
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
  g_signal_connect(window_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                     guarded("a window's drawing", [&] { static_cast<GtkWindowHost*>(self)->paint_background(cr); });
                     return FALSE;
                   }),
                   this);
  g_signal_connect(screen_, "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer self) {
                     guarded("a change of compositing", [&] { static_cast<GtkWindowHost*>(self)->on_composited_changed(); });
                   }),
                   this);
  // Whatever destroys the window (a close that nobody prevents, say), the host lets go
  // of it there, and later calls answer an error.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     guarded("a window's end", [&] { static_cast<GtkWindowHost*>(self)->on_destroyed(); });
                   }),
                   this);
}

void GtkWindowHost::on_page_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  std::optional<PageMessage> message = receive_page_message(value, reply, label_);
  if (!message) return;
  const char* uri = webkit_web_view_get_uri(view_);
  shell_.handle_page_call(std::move(message->call), origin_of(uri ? uri : ""), std::move(message->answer));
}

Result<Monitor> GtkWindowHost::current_monitor() {
  Result<std::optional<Monitor>> m = read_on_window<std::optional<Monitor>>([&]() -> std::optional<Monitor> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw) return std::nullopt;
    GdkMonitor* mon = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw);
    if (!mon) return std::nullopt;
    return monitor_of(mon);
  });
  if (!m) return std::move(m).take_error();
  if (!*m) return err("no current monitor");
  return **m;
}

Result<PhysicalSize> GtkWindowHost::outer_size() {
  return read_on_window<PhysicalSize>([&] {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return PhysicalSize{static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)};
  });
}

Result<PhysicalPosition> GtkWindowHost::outer_position() {
  return read_on_window<PhysicalPosition>([&] {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return PhysicalPosition{x * scale, y * scale};
  });
}

Result<bool> GtkWindowHost::is_visible() {
  return read_on_window<bool>([&] { return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE; });
}

Status GtkWindowHost::set_position(PhysicalPosition p) {
  return on_window([&] {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    gtk_window_move(window_, p.x / scale, p.y / scale);
    // GTK skips a move to where it last put the window, even when another program has
    // moved it since; the X window is moved as well.
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_move(gw, p.x / scale, p.y / scale);
  });
}

Status GtkWindowHost::set_logical_size(double width, double height) {
  return on_window([&] {
    logical_width_ = width;
    logical_height_ = height;
    const int w = to_i32(std::round(width)), h = to_i32(std::round(height));
    gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    gtk_window_resize(window_, w, h);
    fix_size_hints();
    stop_watching_page_answer();
    // GTK configures the X window to the new size before it maps it.
    if (show_when_sized_) {
      show_when_sized_ = false;
      gtk_widget_show(GTK_WIDGET(window_));
    }
  });
}

Status GtkWindowHost::show() {
  return on_window([&] {
    show_when_sized_ = false;
    gtk_widget_show(GTK_WIDGET(window_));
  });
}

Status GtkWindowHost::show_when_sized() {
  return on_window([&] {
    show_when_sized_ = !gtk_widget_get_visible(GTK_WIDGET(window_));
    watch_page_answer();
  });
}

Status GtkWindowHost::hide() {
  return on_window([&] {
    show_when_sized_ = false;
    stop_watching_page_answer();
    gtk_widget_hide(GTK_WIDGET(window_));
  });
}

void GtkWindowHost::watch_page_answer() {
  stop_watching_page_answer();
  answer_watch_ = g_timeout_add(kPageAnswerBoundMs, +[](gpointer self) -> gboolean {
    auto* host = static_cast<GtkWindowHost*>(self);
    host->answer_watch_ = 0;
    guarded("a page's late answer", [&] { host->on_page_answer_late(); });
    return G_SOURCE_REMOVE;
  }, this);
}

void GtkWindowHost::stop_watching_page_answer() {
  if (answer_watch_ != 0) g_source_remove(answer_watch_);
  answer_watch_ = 0;
}

void GtkWindowHost::on_page_answer_late() {
  if (!view_) return;
  // A page still loading has not had the event yet: it is held for it.
  if (webkit_web_view_is_loading(view_) || !shell_.page_listens(label_)) {
    watch_page_answer();
    return;
  }
  std::fprintf(stderr, "nimbrel: the page of the window \"%s\" did not answer within %u ms; its web process is ended\n",
               label_.c_str(), kPageAnswerBoundMs);
  // A page that hangs may hold the web process with it: the process goes, and the pages
  // come back as after any end of it.
  end_web_process();
}

Status GtkWindowHost::set_focus() {
  return on_window([&] {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    const guint32 time = (gw && GDK_IS_X11_WINDOW(gw)) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(window_, time);
  });
}

Status GtkWindowHost::evaluate(const std::string& script) {
  return on_window([&] {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

Status GtkWindowHost::call_function(const char* body, const std::string& m) {
  return on_window([&] {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "m", g_variant_new_string(m.c_str()));
    webkit_web_view_call_async_javascript_function(view_, body, -1, g_variant_builder_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  });
}

Status GtkWindowHost::on_window(const std::function<void()>& op) {
  bool alive = false;
  Status ran = run_on_main([&] {
    alive = window_ != nullptr;
    if (alive) op();
  });
  if (!ran) return ran;
  if (!alive) return err(kWindowGone);
  return ok();
}

void GtkWindowHost::on_destroyed() {
  release();
  shell_.forget_page_listeners(label_);
  // A first window gone before its page loaded leaves the others waiting otherwise.
  shell_.load_later_views();
}

void GtkWindowHost::release() {
  stop_watching_page_answer();
  if (!window_) return;
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(held_content_.get(), this);
  g_signal_handlers_disconnect_by_data(screen_, this);
  window_ = nullptr;
  view_ = nullptr;
  held_view_.reset();
  held_content_.reset();
  held_window_.reset();
}

gboolean GtkWindowHost::on_delete() {
  bool prevent = false;
  WindowEvent e{WindowEventKind::CloseRequested, &prevent};
  shell_.dispatch_window_event(*this, e);
  return prevent ? TRUE : FALSE;
}

void GtkWindowHost::on_focus(bool focused) {
  WindowEvent e{focused ? WindowEventKind::Focused : WindowEventKind::Unfocused, nullptr};
  shell_.dispatch_window_event(*this, e);
}

bool GtkWindowHost::shown_opaque() const {
  return transparent_ && !(rgba_visual_ && gdk_screen_is_composited(screen_));
}

void GtkWindowHost::apply_look() {
  if (!transparent_) return;
  const GdkRGBA& fill = opaque_ ? kOpaqueFill : kClear;
  webkit_web_view_set_background_color(view_, &fill);
  // The X server fills the window with its background at once when it maps, before
  // anything has been drawn into it.
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_))) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gw, &fill);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  gtk_widget_queue_draw(GTK_WIDGET(window_));
}

void GtkWindowHost::on_composited_changed() {
  const bool opaque = shown_opaque();
  if (opaque == opaque_) return;
  opaque_ = opaque;
  apply_look();
  (void)evaluate(opaque_marking_script(opaque_));
  // Drawn flat, WebKit lays each repaint over what its view showed before, so the corners
  // that the page now leaves transparent would keep the opaque fill: a view of another
  // size starts from a cleared picture, and the next layout gives the view its size back.
  if (!opaque_ && flat_) {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
    if (a.height > 1) {
      --a.height;
      gtk_widget_size_allocate(GTK_WIDGET(view_), &a);
      gtk_widget_queue_resize(GTK_WIDGET(view_));
    }
  }
}

// Under the view, until its page has drawn: the page's fill, or nothing at all.
void GtkWindowHost::paint_background(cairo_t* cr) {
  if (!transparent_) return;
  const GdkRGBA& fill = opaque_ ? kOpaqueFill : kClear;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  gdk_cairo_set_source_rgba(cr, &fill);
  cairo_paint(cr);
  cairo_restore(cr);
}

// A window the user cannot resize says so in its size hints (minimum = maximum); they are
// written to the X window at once so they hold before the first map too.
void GtkWindowHost::fix_size_hints() {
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
void GtkWindowHost::set_initial_wm_state(const WindowConfig& c) {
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

}  // namespace nim::linux_backend
