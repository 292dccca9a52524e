#include "platform/linux/main_thread.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace nim::linux_backend {
namespace {

struct Job {
  const std::function<void()>* work;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
};

gboolean run_job(gpointer p) {
  auto* job = static_cast<Job*>(p);
  (*job->work)();
  {
    std::lock_guard<std::mutex> lock(job->mutex);
    job->done = true;
  }
  job->done_cv.notify_one();
  return G_SOURCE_REMOVE;
}

std::atomic<std::thread::id> g_main_thread{};

}  // namespace

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

void run_on_main(const std::function<void()>& work) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context) || std::this_thread::get_id() == g_main_thread.load()) {
    work();
    return;
  }
  Job job;
  job.work = &work;
  // Always queue: g_main_context_invoke could run the work on this thread when the loop
  // does not hold the context.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, &job, nullptr);
  std::unique_lock<std::mutex> lock(job.mutex);
  job.done_cv.wait(lock, [&] { return job.done; });
}

}  // namespace nim::linux_backend
