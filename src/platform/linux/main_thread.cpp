#include "platform/linux/main_thread.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "common/text.h"

namespace nim::linux_backend {
namespace {

constexpr const char* kLoopEnded = "the main loop has ended";

// One call: shared by the queue and its waiter, so whichever lets go last frees it.
struct Call {
  std::function<void()> work;
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  std::optional<std::string> failure;

  void finish(std::optional<std::string> why) {
    std::lock_guard lock(mutex);
    failure = std::move(why);
    finished = true;
    cv.notify_all();
  }
};

// The queue is guarded by a mutex of our own rather than by GLib's locks alone: the
// order of the calls and what they hand over is then plain to see, for us and for the
// thread sanitizer.
struct Queue {
  std::mutex mutex;
  std::deque<std::shared_ptr<Call>> calls;
  bool stopped = false;
};

Queue& queue() {
  static Queue* q = new Queue();  // used by threads that may outlive static destruction
  return *q;
}

std::atomic<std::thread::id> g_main_thread{};

std::string call_failure(const std::exception_ptr& e) { return failure_text("the call on the main loop failed", e); }

// Runs the queued calls; one idle source is added per call, and each runs whatever is
// queued by then.
gboolean drain(gpointer) {
  Queue& q = queue();
  while (true) {
    std::shared_ptr<Call> call;
    {
      std::lock_guard lock(q.mutex);
      if (q.calls.empty()) break;
      call = std::move(q.calls.front());
      q.calls.pop_front();
    }
    std::optional<std::string> failure;
    try {
      call->work();
    } catch (...) {
      failure = call_failure(std::current_exception());
    }
    call->finish(std::move(failure));
  }
  return G_SOURCE_REMOVE;
}

// Queues the call; false when the loop has ended.
bool enqueue(const std::shared_ptr<Call>& call) {
  Queue& q = queue();
  {
    std::lock_guard lock(q.mutex);
    if (q.stopped) return false;
    q.calls.push_back(call);
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  return true;
}

// Runs the work on this thread when it may: it is the loop's thread, or no loop thread
// is named and nobody holds the default context (tests that pump it themselves).
bool run_here(const std::function<void()>& work) {
  if (on_main_thread()) {
    work();
    return true;
  }
  GMainContext* context = g_main_context_default();
  if (g_main_thread.load() == std::thread::id{} && g_main_context_acquire(context)) {
    struct Release {
      GMainContext* c;
      ~Release() { g_main_context_release(c); }
    } release{context};
    work();
    return true;
  }
  return false;
}

}  // namespace

void mark_main_thread() {
  g_main_thread = std::this_thread::get_id();
  std::lock_guard lock(queue().mutex);
  queue().stopped = false;
}

bool on_main_thread() {
  return std::this_thread::get_id() == g_main_thread.load() || g_main_context_is_owner(g_main_context_default());
}

void stop_main_loop_calls() {
  std::deque<std::shared_ptr<Call>> left;
  {
    std::lock_guard lock(queue().mutex);
    queue().stopped = true;
    left.swap(queue().calls);
  }
  for (auto& call : left) call->finish(kLoopEnded);
}

Status run_on_main(std::function<void()> work) {
  try {
    if (run_here(work)) return ok();
  } catch (...) {
    return err(call_failure(std::current_exception()));
  }
  auto call = std::make_shared<Call>();
  call->work = std::move(work);
  if (!enqueue(call)) return err(kLoopEnded);
  std::unique_lock lock(call->mutex);
  call->cv.wait(lock, [&] { return call->finished; });
  if (call->failure) return err(*call->failure);
  return ok();
}

void post_to_main(std::function<void()> work) {
  auto call = std::make_shared<Call>();
  call->work = std::move(work);
  (void)enqueue(call);
}

}  // namespace nim::linux_backend
