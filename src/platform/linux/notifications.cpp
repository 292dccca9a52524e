#include "platform/linux/notifications.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <utility>

#include <glib.h>
#include <libnotify/notify.h>

#include "common/text.h"
#include "platform/linux/gobject_ptr.h"
#include "shell/tasks.h"

namespace nim::linux_backend {
namespace {

// Notifications waiting beyond this are dropped: a server that hangs must not make the
// queue grow without end.
constexpr std::size_t kMaxPending = 32;

struct Queue {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::deque<std::pair<std::string, std::string>> items;
  bool stop = false;
};

Status show_one(const std::string& title, const std::string& body) {
  GCharPtr markup(g_markup_escape_text(body.c_str(), -1));
  GObjectPtr<NotifyNotification> n(notify_notification_new(title.c_str(), markup.get(), nullptr));
  GError* error = nullptr;
  if (!notify_notification_show(n.get(), &error)) return err(take_error_message(error, "notification not shown"));
  return ok();
}

void run_worker(const std::shared_ptr<Queue>& queue, const std::string& app_name, std::stop_token stop,
                const std::function<void(const Status&)>& on_done) {
  // libnotify's D-Bus proxy is made on this thread; with a context of our own, its signals
  // (closed, actions) are queued here rather than on the main loop, where they would race
  // with this thread's notifications.
  GMainContextPtr owned_context(g_main_context_new());
  GMainContext* context = owned_context.get();
  g_main_context_push_thread_default(context);
  notify_init(app_name.c_str());
  while (true) {
    std::pair<std::string, std::string> item;
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, stop, [&] { return queue->stop || !queue->items.empty(); });
      if (queue->stop || stop.stop_requested()) break;
      item = std::move(queue->items.front());
      queue->items.pop_front();
    }
    const Status shown = show_one(item.first, item.second);
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (on_done) on_done(shown);
  }
  g_main_context_pop_thread_default(context);
}

class LibnotifyNotifier final : public Notifier {
 public:
  LibnotifyNotifier(std::string app_name, TaskRunner& tasks, std::function<void(const Status&)> on_done)
      : queue_(std::make_shared<Queue>()) {
    // A task of the runner, so the end of the program waits for it within its bound. The
    // task keeps the queue alive; without a task, notifications are dropped.
    Status started = tasks.spawn([queue = queue_, app_name = std::move(app_name), stop = tasks.stop_token(),
                                  on_done = std::move(on_done)] { run_worker(queue, app_name, stop, on_done); });
    if (!started) queue_->stop = true;
  }

  ~LibnotifyNotifier() override {
    std::lock_guard lock(queue_->mutex);
    queue_->stop = true;
    queue_->wake.notify_all();
  }

  void show(std::string title, std::string body) override {
    std::lock_guard lock(queue_->mutex);
    if (queue_->stop || queue_->items.size() >= kMaxPending) return;
    // D-Bus strings must be valid UTF-8.
    queue_->items.emplace_back(utf8_lossy(title), utf8_lossy(body));
    queue_->wake.notify_one();
  }

 private:
  std::shared_ptr<Queue> queue_;
};

}  // namespace

std::unique_ptr<Notifier> make_libnotify_notifier(std::string app_name, TaskRunner& tasks,
                                                  std::function<void(const Status&)> on_done) {
  return std::make_unique<LibnotifyNotifier>(std::move(app_name), tasks, std::move(on_done));
}

}  // namespace nim::linux_backend
