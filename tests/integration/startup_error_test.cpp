// A hotkey registration failure at start-up reaches the settings page: the shell with the
// real setup hook and the real pages runs in this process while another copy of the
// program holds the hotkeys. The failure is sent long before the page has loaded and
// subscribed; its status line shows it all the same.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "app/handlers.h"
#include "integration/support/page_script.h"
#include "integration/support/x11_probe.h"
#include "integration/support/shell_thread.h"
#include "platform/linux/gtk_shell.h"
#include "shell/context.h"

namespace nim {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using linux_backend::GtkShell;

TEST(StartupError, RegistrationFailureShowsInTheSettingsPageThatLoadsAfterIt) {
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

  auto* shell = new GtkShell({"nimbrel", "--hidden"});  // lives until the process ends
  shell->register_global_shortcut(on_shortcut);
  shell->set_command_dispatcher(dispatch_command);
  shell->set_setup_hook(setup_app);
  shell->add_window_event_handler(on_window_event);
  testing_support::run_shell_on_own_thread(shell);

  // The status line of the settings page, once it shows something else than its own
  // initial "Listo".
  Json status;
  ASSERT_TRUE(wait_until(
      [&] {
        Result<Json> r = run_page_script(*shell, "main", R"(
          const el = document.querySelector('.head-status');
          return el ? {text: el.textContent, class: el.className} : null;
        )");
        if (!r || !r->is_object() || (*r)["text"] == "Listo") return false;
        status = *r;
        return true;
      },
      20s))
      << status;
  const std::string message = status["text"].get<std::string>();
  EXPECT_EQ(message.rfind("No se pudo registrar el atajo (¿lo usa otra app?): ", 0), 0u) << message;
  EXPECT_EQ(status["class"], "head-status s-error");

  // A further subscription of the page gets no stale copy: by the time a later call has
  // its answer, anything sent for the subscription would have arrived.
  Result<Json> again = run_page_script(*shell, "main", R"(
    const heard = [];
    await window.__nimbrel.listen('nim-status', (e) => heard.push(e.payload));
    await window.__nimbrel.invoke('app.version', {});
    return heard;
  )");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, Json::array());
}

}  // namespace
}  // namespace nim
