/*
 * Turns updater and notifier calls into the JSON answers the page bridge returns, passing failures
 * through unchanged, while both notification permission calls answer with fixed values.
 */
#include "shell/host_services.h"

#include <optional>
#include <utility>

#include "shell/notifier.h"
#include "shell/updater.h"

namespace nim {
namespace {

// An absent text becomes JSON null, so the page always gets the date and body keys.
Json optional_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

Result<Json> host_check_update(Updater& updater) {
  auto found = updater.check();
  // A failed check keeps its error; an empty optional means no update and is answered as null.
  if (!found) return std::move(found).take_error();
  if (!*found) return Json(nullptr);
  const UpdateRecord& r = **found;
  return Json{{"id", r.id}, {"version", r.version}, {"date", optional_json(r.date)}, {"body", optional_json(r.body)}};
}

Result<Json> host_install_update(Updater& updater, std::uint64_t id) {
  if (auto s = updater.install(id); !s) return std::move(s).take_error();
  return Json(nullptr);
}

Result<Json> host_notification_permission() { return Json(true); }

Result<Json> host_request_notification_permission() { return Json("granted"); }

Result<Json> host_show_notification(Notifier& notifier, std::string title, std::string body) {
  notifier.show(std::move(title), std::move(body));
  return Json(nullptr);
}

}  // namespace nim
