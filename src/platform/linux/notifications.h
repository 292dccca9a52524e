#pragma once
// Desktop notifications over the freedesktop notification service (libnotify).

#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "shell/notifier.h"
#include "shell/tasks.h"

namespace nim::linux_backend {

// Notifications are shown one at a time by a task of `tasks`, so `show` never waits for the
// notification server (or for its absence); the task ends on the runner's stop. The body
// is escaped for the server's markup. `on_done`, when given, receives each notification's
// outcome on the task's thread.
std::unique_ptr<Notifier> make_libnotify_notifier(std::string app_name, TaskRunner& tasks,
                                                  std::function<void(const Status&)> on_done = {});

}  // namespace nim::linux_backend
