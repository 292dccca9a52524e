/*
 * Runs a script in a shell's page from a test thread: the call is posted to the shell's main loop,
 * WebKit answers there through a callback, and a promise carries the result back to the thread
 * waiting below, which gives up after `bound`.
 */
#include "integration/support/page_script.h"

#include <future>
#include <memory>

#include "platform/linux/gobject_ptr.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/js_value.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/window_host.h"

namespace nim::testing_support {

using namespace linux_backend;

Result<Json> run_page_script(GtkShell& shell, const std::string& label, const std::string& body,
                             std::chrono::milliseconds bound) {
  using Answer = std::promise<Result<Json>>;
  // The promise is shared with the callback so that it still exists when WebKit answers after this
  // function has already returned on a timeout.
  auto done = std::make_shared<Answer>();
  std::future<Result<Json>> result = done->get_future();
  Status ran = run_on_main([&] {
    std::shared_ptr<GtkWindowHost> host = shell.window_host(label);
    WebKitWebView* view = host ? host->view() : nullptr;
    // Without a host or a view the promise is filled at once, so the wait below returns right
    // away.
    if (!view) return done->set_value(err("no view " + label));
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          // Takes back the copy made with new below, so that it is freed on every path out of the
          // callback.
          std::unique_ptr<std::shared_ptr<Answer>> holder(static_cast<std::shared_ptr<Answer>*>(data));
          GError* error = nullptr;
          GObjectPtr<JSCValue> value(
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error));
          GErrorPtr failure(error);
          if (!value) return (*holder)->set_value(err(failure ? failure->message : "script failed"));
          (*holder)->set_value(js_json(value.get()));
        },
        new std::shared_ptr<Answer>(done));
  });
  if (!ran) return std::move(ran).take_error();
  // On a timeout the callback may still come later; it then fills a promise that nobody reads.
  if (result.wait_for(bound) != std::future_status::ready) return err("script timed out");
  return result.get();
}

}  // namespace nim::testing_support
