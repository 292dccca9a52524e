#include "shell/host_services.h"

#include <cstdint>
#include <limits>
#include <string>

#include "config/app_config.h"
#include "shell/app.h"
#include "shell/notifier.h"
#include "shell/updater.h"

namespace nim {
namespace {

Result<const Json*> member(const Json& args, const char* key, bool required) {
  if (!args.is_object()) return err(invalid_type(args, "a map"));
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) {
    if (required) return err(std::string("missing field `") + key + "`");
    return static_cast<const Json*>(nullptr);
  }
  return &*it;
}

Result<std::string> text_member(const Json& args, const char* key) {
  auto v = member(args, key, true);
  if (!v) return std::move(v).take_error();
  if (!(*v)->is_string()) return err(invalid_type(**v, "a string"));
  return (*v)->get<std::string>();
}

Json optional_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

Result<Json> host_app_version() { return Json(app_config().version); }

Result<Json> host_check_update(Updater& updater) {
  auto found = updater.check();
  if (!found) return std::move(found).take_error();
  if (!*found) return Json(nullptr);
  const UpdateRecord& r = **found;
  return Json{{"id", r.id}, {"version", r.version}, {"date", optional_json(r.date)}, {"body", optional_json(r.body)}};
}

Result<Json> host_install_update(Updater& updater, const Json& args) {
  auto id = member(args, "id", true);
  if (!id) return std::move(id).take_error();
  if (!(*id)->is_number_unsigned()) return err(invalid_type(**id, "u64"));
  return host_install_update(updater, (*id)->get<std::uint64_t>());
}

Result<Json> host_install_update(Updater& updater, std::uint64_t id) {
  if (auto s = updater.install(id); !s) return std::move(s).take_error();
  return Json(nullptr);
}

Result<Json> host_restart_app(App& app) {
  app.restart();
  return Json(nullptr);
}

Result<Json> host_exit_app(App& app, const Json& args) {
  auto code = member(args, "code", false);
  if (!code) return std::move(code).take_error();
  int value = 0;
  if (*code) {
    const Json& c = **code;
    const bool in_range =
        (c.is_number_unsigned() && c.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) ||
        (c.is_number_integer() && !c.is_number_unsigned() && c.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
         c.get<std::int64_t>() <= std::numeric_limits<int>::max());
    if (!in_range) return err(invalid_type(c, "i32"));
    value = c.get<int>();
  }
  app.exit(value);
  return Json(nullptr);
}

Result<Json> host_notification_permission() { return Json(true); }

Result<Json> host_request_notification_permission() { return Json("granted"); }

Result<Json> host_show_notification(Notifier& notifier, const Json& args) {
  auto title = text_member(args, "title");
  if (!title) return std::move(title).take_error();
  auto body = member(args, "body", false);
  if (!body) return std::move(body).take_error();
  std::string body_text;
  if (*body) {
    if (!(*body)->is_string()) return err(invalid_type(**body, "a string"));
    body_text = (*body)->get<std::string>();
  }
  notifier.show(std::move(*title), std::move(body_text));
  return Json(nullptr);
}

std::optional<Result<Json>> call_host_service(const HostServiceSet& services, std::string_view name,
                                              const Json& args) {
  const auto missing = [&] { return Result<Json>(err("service not available: " + std::string(name))); };
  if (name == "app.version") return host_app_version();
  if (name == "updater.check") return services.updater ? host_check_update(*services.updater) : missing();
  if (name == "updater.download_and_install")
    return services.updater ? host_install_update(*services.updater, args) : missing();
  if (name == "process.restart") return services.app ? host_restart_app(*services.app) : missing();
  if (name == "process.exit") return services.app ? host_exit_app(*services.app, args) : missing();
  if (name == "notification.is_permission_granted") return host_notification_permission();
  if (name == "notification.request_permission") return host_request_notification_permission();
  if (name == "notification.notify")
    return services.notifier ? host_show_notification(*services.notifier, args) : missing();
  return std::nullopt;
}

}  // namespace nim
