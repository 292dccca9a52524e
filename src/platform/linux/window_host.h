#pragma once
// One window of the shell: a GtkWindow holding one WebKitWebView, whose page talks to the
// shell through its private channel. The host holds references to its GTK and WebKit
// objects; once something destroys the window, it lets go of them and every later call
// answers an error. Calls from any thread run on the main loop.

#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/json_text.h"
#include "platform/linux/drawing_mode.h"
#include "platform/linux/gobject_ptr.h"
#include "config/app_config.h"
#include "shell/image.h"
#include "shell/window.h"

namespace nim::linux_backend {

class GtkShell;

class GtkWindowHost final : public Window {
 public:
  GtkWindowHost(GtkShell& shell, const WindowConfig& config);
  ~GtkWindowHost() override;
  GtkWindowHost(const GtkWindowHost&) = delete;
  GtkWindowHost& operator=(const GtkWindowHost&) = delete;

  // Makes the window and its view, hidden. A view `related` to another shares its web
  // process; its page finds `start_answers` on its bridge. Main loop only.
  void create(const WindowConfig& config, WebKitWebView* related, const std::optional<RgbaImage>& icon,
              bool link_handling, DrawingMode drawing, const Json& start_answers);
  // Starts loading the page while the window lives; main loop only.
  void load();
  // Loads the page again, as a new document whose bridge holds `start_answers`; main loop only.
  void reload(const Json& start_answers);
  // Ends the web process of the view (and of the views that share it); main loop only.
  void end_web_process();

  // Null once the window is gone; main loop only.
  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return window_; }

  const std::string& label() const override { return label_; }
  Result<Monitor> current_monitor() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalPosition> outer_position() override;
  Result<bool> is_visible() override;
  Status set_position(PhysicalPosition p) override;
  Status set_logical_size(double width, double height) override;
  Status show() override;
  Status show_when_sized() override;
  Status hide() override;
  Status set_focus() override;

  // Runs `script` in the page, not waiting for its result.
  Status evaluate(const std::string& script);
  // Calls the function `body` in the page with the text `m` (valid UTF-8) as its argument
  // m, not waiting for its result.
  Status call_function(const char* body, const std::string& m);

 private:
  void add_start_scripts(const Json& start_answers);
  // Runs `op` on the main loop while the window lives; an error once it is gone or when
  // the loop has ended.
  Status on_window(const std::function<void()>& op);
  // The same for a read: what `op` returns, or the error.
  template <typename T, typename Op>
  Result<T> read_on_window(Op op) {
    T value{};
    if (Status ran = on_window([&] { value = op(); }); !ran) return std::move(ran).take_error();
    return value;
  }
  void connect_signals();
  void on_page_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_destroyed();
  // Disconnects every handler that carries this host and drops the references; on the
  // main loop's thread only.
  void release();
  gboolean on_delete();
  void on_focus(bool focused);
  // Follows the screen's compositing: a transparent window that the screen cannot show
  // transparent is filled and its page told, so that no pixel is left for the X server
  // to show black.
  bool shown_opaque() const;
  void apply_look();
  void on_composited_changed();
  void paint_background(cairo_t* cr);
  void fix_size_hints();
  // While the window waits for its page to size it: a page that has the event and does not
  // answer within the bound is taken for dead.
  void watch_page_answer();
  void stop_watching_page_answer();
  void on_page_answer_late();
  void set_initial_wm_state(const WindowConfig& c);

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
  bool transparent_ = false;
  bool rgba_visual_ = false;
  bool flat_ = false;
  bool opaque_ = false;               // main loop only
  bool opaque_at_document_start_ = false;
  GdkScreen* screen_ = nullptr;
  bool show_when_sized_ = false;  // main loop only
  guint answer_watch_ = 0;         // main loop only
  bool link_handling_ = false;
  DrawingMode drawing_{};
};

}  // namespace nim::linux_backend
