#pragma once
// The updater and notification services of the pages, in the JSON of the page bridge.
// The bridge takes the arguments; these give the answers.

#include <cstdint>
#include <string>

#include "common/json_text.h"
#include "common/result.h"

namespace nim {

class Notifier;
class Updater;

// "updater.check": null, or {id, version, date, body} (date and body null when the
// manifest has none). Blocks on the network.
Result<Json> host_check_update(Updater& updater);
// "updater.download_and_install" {id}: null once the package is verified and installed.
// Blocks on the network.
Result<Json> host_install_update(Updater& updater, std::uint64_t id);
// "notification.is_permission_granted": true
Result<Json> host_notification_permission();
// "notification.request_permission": "granted"
Result<Json> host_request_notification_permission();
// "notification.notify" {title, body}: null at once; the notification is shown without
// waiting for it.
Result<Json> host_show_notification(Notifier& notifier, std::string title, std::string body);

}  // namespace nim
