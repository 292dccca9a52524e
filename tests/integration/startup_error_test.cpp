// A hotkey registration failure at start-up reaches the settings page: the shell with the
// real setup hook runs in this process while another copy of the program holds the
// hotkeys, and a page of the test's own records every "nim-status" it hears from its load.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <future>
#include <string>
#include <thread>

#include "app/handlers.h"
#include "integration/support/x11_probe.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/main_thread.h"
#include "shell/context.h"

namespace nim {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using linux_backend::GtkShell;
using linux_backend::run_on_main;

// Listens as soon as the page runs, as the settings page does.
constexpr const char* kRecordingPage =
    "<!doctype html><html><head><meta charset=\"UTF-8\"></head><body><script>"
    "window.heard = []; window.listening = false;"
    "window.__nimbrel.listen('nim-status', (e) => window.heard.push(e.payload))"
    "  .then(() => { window.listening = true; });"
    "</script></body></html>";

std::string brotli(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Runs `body` as an async function in the page of `label`; its result as JSON.
Result<Json> run_js(GtkShell& shell, const std::string& label, const std::string& body) {
  auto done = std::make_shared<std::promise<Result<Json>>>();
  std::future<Result<Json>> result = done->get_future();
  Status ran = run_on_main([&] {
    auto* view = static_cast<WebKitWebView*>(shell.native_web_view(label));
    if (!view) return done->set_value(err("no view " + label));
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<Result<Json>>>> holder(
              static_cast<std::shared_ptr<std::promise<Result<Json>>>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (!value) {
            (*holder)->set_value(err(error ? error->message : "script failed"));
            if (error) g_error_free(error);
            return;
          }
          char* text = jsc_value_to_json(value, 0);
          (*holder)->set_value(text ? Json::parse(text) : Json(nullptr));
          g_free(text);
          g_object_unref(value);
        },
        new std::shared_ptr<std::promise<Result<Json>>>(done));
  });
  if (!ran) return std::move(ran).take_error();
  if (result.wait_for(20s) != std::future_status::ready) return err("script timed out");
  return result.get();
}

TEST(StartupError, RegistrationFailureIsSentAgainOnceTheMainPageListens) {
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);

  // The first copy takes the default hotkeys; its tray item on the bus says its set-up ran.
  Process holder({NIMBREL_BINARY, "--hidden"});
  const std::string holder_item = "org.kde.StatusNotifierItem-" + std::to_string(holder.pid()) + "-1";
  ASSERT_TRUE(wait_until(
      [&] {
        GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GVariant* r = c ? g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", holder_item.c_str()), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr)
                      : nullptr;
        gboolean has = FALSE;
        if (r) g_variant_get(r, "(b)", &has), g_variant_unref(r);
        if (c) g_object_unref(c);
        return has == TRUE;
      },
      20s));

  static const std::string page = brotli(kRecordingPage);
  static AssetSet assets{{AssetEntry{"/index.html", page}}, {}, {}};
  AppContext context = build_app_context();
  context.assets = &assets;

  auto* shell = new GtkShell({"nimbrel", "--hidden"});  // lives until the process ends
  shell->register_global_shortcut(on_shortcut);
  shell->set_command_dispatcher(dispatch_command);
  shell->set_setup_hook(setup_app);
  shell->add_window_event_handler(on_window_event);
  std::thread([shell, context = std::move(context)]() mutable { (void)shell->build_and_run(std::move(context)); })
      .detach();

  for (const char* label : {"main", "tooltip"}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(wait_until(
        [&] {
          Result<Json> r = run_js(*shell, label, "return window.listening === true;");
          return r && *r == Json(true);
        },
        20s));
  }
  std::this_thread::sleep_for(500ms);  // the shell tells the hook after the page has its answer

  Result<Json> main_heard = run_js(*shell, "main", "return window.heard;");
  ASSERT_TRUE(main_heard) << main_heard.error();
  ASSERT_EQ(main_heard->size(), 1u) << *main_heard;
  EXPECT_EQ((*main_heard)[0]["state"], "error");
  const std::string message = (*main_heard)[0]["message"].get<std::string>();
  EXPECT_EQ(message.rfind("No se pudo registrar el atajo (¿lo usa otra app?): ", 0), 0u) << message;

  Result<Json> tooltip_heard = run_js(*shell, "tooltip", "return window.heard;");
  ASSERT_TRUE(tooltip_heard) << tooltip_heard.error();
  EXPECT_EQ(*tooltip_heard, Json::array()) << "the error is sent again to the main page only";

  // A second listener of the main page (a reload, say) hears no stale error.
  Result<Json> again = run_js(*shell, "main", R"(
    const heard = [];
    await window.__nimbrel.listen('nim-status', (e) => heard.push(e.payload));
    await new Promise((r) => setTimeout(r, 500));
    return heard;
  )");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, Json::array());
}

}  // namespace
}  // namespace nim
