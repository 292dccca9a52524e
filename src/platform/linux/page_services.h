#pragma once
// The updater and notification services of the page bridge, on the Linux backends.

#include "shell/shell.h"

namespace nim::linux_backend {

// "updater.check" and "updater.download_and_install", both run off the event loop. The
// updater is the running program's (built-in endpoint, version and public key, installing
// over the program file), made at the first call from the application's HTTPS client.
void register_updater_services(ShellBuilder& shell);

// "notification.is_permission_granted" (true), "notification.request_permission"
// ("granted") and "notification.notify" {title, body} over libnotify, which answers at
// once and shows the notification without waiting for the server.
void register_notification_services(ShellBuilder& shell);

}  // namespace nim::linux_backend
