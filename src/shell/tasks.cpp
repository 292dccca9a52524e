/*
 * Runs each spawned task on its own thread, tracked in workers_, and each blocking job on a thread
 * that is joined at once. A shared block holds the mutex, the condition variable and the running
 * count. Both the runner and every task thread own it, so a thread that outlives the runner can
 * still report its end. stop waits on that count. Workers are joined by reap_locked when their
 * finished flag is set, or by stop when the count reaches zero.
 */
#include "shell/tasks.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "common/text.h"

namespace nim {

std::string describe_failed_job(const std::exception_ptr& e) { return failure_text("task panicked", e); }

ThreadTaskRunner::ThreadTaskRunner() : shared_(std::make_shared<Shared>()) {}

ThreadTaskRunner::~ThreadTaskRunner() {
  // Detaches what is still running, since destroying a joinable std::thread ends the process.
  if (stop(kStopBound)) return;
  // A task that outlived the bound keeps only the shared counter; its thread goes on alone.
  std::lock_guard lock(shared_->mutex);
  for (Worker& w : workers_)
    if (w.thread.joinable()) w.thread.detach();
}

void ThreadTaskRunner::reap_locked() {
  for (Worker& w : workers_)
    if (*w.finished && w.thread.joinable()) w.thread.join();  // it has returned: at once
  std::erase_if(workers_, [](const Worker& w) { return !w.thread.joinable(); });
}

Status ThreadTaskRunner::spawn(std::function<void()> task) {
  std::lock_guard lock(shared_->mutex);
  if (stopped_) return err("the program is ending");
  reap_locked();
  auto finished = std::make_shared<bool>(false);
  try {
    // The lock held here makes the thread's final decrement wait until ++running below has run, so
    // the count cannot go negative.
    std::thread thread([shared = shared_, finished, task = std::move(task)] {
      try {
        task();
      } catch (...) {
      }
      std::lock_guard done(shared->mutex);
      *finished = true;
      --shared->running;
      shared->ended.notify_all();
    });
    ++shared_->running;
    workers_.push_back({std::move(thread), std::move(finished)});
  } catch (const std::system_error& e) {
    return err(std::string("no thread for the task: ") + e.what());
  }
  return ok();
}

bool ThreadTaskRunner::stop(std::chrono::milliseconds bound) {
  std::unique_lock lock(shared_->mutex);
  stopped_ = true;
  stop_.request_stop();
  const bool all_ended = shared_->ended.wait_for(lock, bound, [&] { return shared_->running == 0; });
  if (all_ended) {
    for (Worker& w : workers_)
      if (w.thread.joinable()) w.thread.join();
    workers_.clear();
  }
  return all_ended;
}

Status ThreadTaskRunner::run_blocking(std::function<void()> job) {
  std::exception_ptr failure;
  try {
    // failure is read only after join. stopped_ is not checked, so jobs still run during stop.
    std::thread worker([&] {
      try {
        job();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    return err(std::string("no thread for the job: ") + e.what());
  }
  if (failure) return err(describe_failed_job(failure));
  return ok();
}

}  // namespace nim
