#pragma once
// The shell's host services for the pages, in the JSON of the page bridge: each takes the
// call's argument object and answers a JSON value or a failure text.
//
//   app.version                      host_app_version
//   updater.check                    host_check_update
//   updater.download_and_install     host_install_update
//   process.restart                  host_restart_app
//   process.exit                     host_exit_app
//   notification.is_permission_granted  host_notification_permission
//   notification.request_permission     host_request_notification_permission
//   notification.notify              host_show_notification
//
// updater.check and updater.download_and_install block on the network.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json_text.h"
#include "common/result.h"

namespace nim {

class App;
class Notifier;
class Updater;

// "2.1.0"
Result<Json> host_app_version();
// null, or {id, version, date, body} (date and body null when the manifest has none).
Result<Json> host_check_update(Updater& updater);
// {id}: the id of a check's answer. null once the package is verified and installed.
Result<Json> host_install_update(Updater& updater, const Json& args);
Result<Json> host_install_update(Updater& updater, std::uint64_t id);
// Starts the program again with the same arguments and ends this process.
Result<Json> host_restart_app(App& app);
// {code}: ends the process with the code (0 when missing).
Result<Json> host_exit_app(App& app, const Json& args);
// true
Result<Json> host_notification_permission();
// "granted"
Result<Json> host_request_notification_permission();
// {title, body}: null at once; the notification is shown without waiting.
Result<Json> host_show_notification(Notifier& notifier, const Json& args);

// The services above by their bridge names. Nothing when `name` is none of them; a
// missing service (null pointer) answers a failure.
struct HostServiceSet {
  App* app = nullptr;
  Updater* updater = nullptr;
  Notifier* notifier = nullptr;
};
std::optional<Result<Json>> call_host_service(const HostServiceSet& services, std::string_view name,
                                              const Json& args);

}  // namespace nim
