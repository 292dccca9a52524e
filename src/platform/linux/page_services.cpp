/*
 * Registers the updater and notification page services. Each backend is built lazily, on its first
 * call, and shared through a shared_ptr captured by that family's lambdas. LazyUpdater and
 * LazyNotifier build under a mutex, because the blocking updater services run off the event loop.
 */
#include "platform/linux/page_services.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/linux/notifications.h"
#include "config/app_config.h"
#include "platform/linux/process.h"
#include "shell/app.h"
#include "shell/host_services.h"
#include "shell/page_call.h"

namespace nim::linux_backend {
namespace {

class LazyUpdater {
 public:
  Result<Updater*> get(App& app) {
    std::lock_guard lock(mutex_);
    // The outcome is kept even when it is a failure, so make_program_updater is not retried; each
    // later call returns the same error.
    if (!made_) made_.emplace(make_program_updater(app.http()));
    if (!*made_) return err(made_->error());
    // The pointer stays valid as long as the LazyUpdater, which the service lambdas keep alive.
    return (*made_)->updater.get();
  }

 private:
  std::mutex mutex_;
  std::optional<Result<ProgramUpdater>> made_;
};

}  // namespace

void register_updater_services(ShellBuilder& shell) {
  auto updater = std::make_shared<LazyUpdater>();
  shell.register_page_service(
      "updater.check", {[updater](App& app, const PageServiceCall&) -> Result<Json> {
                          auto u = updater->get(app);
                          Result<Json> found = err("");
                          if (u) found = host_check_update(**u);
                          else found = std::move(u).take_error();
                          // Only a press of "Buscar" shows it; every failed check is told here.
                          if (!found) std::fprintf(stderr, "nimbrel: No se pudo buscar actualizaciones: %s\n", found.error().c_str());
                          return found;
                        },
                        /*blocking=*/true});
  shell.register_page_service(
      "updater.download_and_install", {[updater](App& app, const PageServiceCall& call) -> Result<Json> {
                                         const CallArgs args = call.arguments();
                                         auto id = args.value("id");
                                         // A missing id, or one that is not an unsigned integer,
                                         // rejects the call before the updater is built. For
                                         // example, 3 passes, while -1 and 3.5 fail as not u64.
                                         if (!id) return std::move(id).take_error();
                                         if (!(*id)->is_number_unsigned())
                                           return err(args.reject("id", invalid_type(**id, "u64")));
                                         auto u = updater->get(app);
                                         if (!u) return std::move(u).take_error();
                                         return host_install_update(**u, (*id)->get<std::uint64_t>());
                                       },
                                       /*blocking=*/true});
}

namespace {

// The notifier and its task come with the first notification.
class LazyNotifier {
 public:
  Notifier& get(App& app) {
    std::lock_guard lock(mutex_);
    // The notifier is made on the first notification with the configured product name and no
    // on_done, so outcomes are not reported back.
    if (!made_) made_ = make_libnotify_notifier(app_config().product_name, app.tasks());
    return *made_;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Notifier> made_;
};

}  // namespace

void register_notification_services(ShellBuilder& shell) {
  auto notifier = std::make_shared<LazyNotifier>();
  shell.register_page_service("notification.is_permission_granted",
                              {[](App&, const PageServiceCall&) { return host_notification_permission(); }});
  shell.register_page_service("notification.request_permission",
                              {[](App&, const PageServiceCall&) { return host_request_notification_permission(); }});
  shell.register_page_service("notification.notify", {[notifier](App& app, const PageServiceCall& call) -> Result<Json> {
                                const CallArgs args = call.arguments();
                                auto title = args.string("title");
                                // title and body are both required strings; a missing one fails
                                // the call before the notifier is made.
                                if (!title) return std::move(title).take_error();
                                auto body = args.string("body");
                                if (!body) return std::move(body).take_error();
                                return host_show_notification(notifier->get(app), std::move(*title), std::move(*body));
                              }});
}

}  // namespace nim::linux_backend
