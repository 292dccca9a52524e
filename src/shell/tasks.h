#pragma once
// The asynchronous runtime of the hotkey flows and of the page services that block: one
// worker thread per task, owned by the runner, and a blocking pool for the clipboard and
// keystroke jobs that a task waits for.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace nim {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Starts the task; nothing waits for it. Fails, without running it, when the runner no
  // longer takes tasks or no thread can be had. An exception that escapes it is swallowed.
  virtual Status spawn(std::function<void()> task) = 0;
  // Runs the job on the blocking pool and waits for it. A job that throws gives a failure
  // carrying the runtime's description of the failed job. Jobs still run while the
  // runner stops, so that a task can put things back on its way out.
  virtual Status run_blocking(std::function<void()> job) = 0;
  // Stop is requested once the program is ending: waits and requests that watch this
  // token end early.
  virtual std::stop_token stop_token() const { return {}; }
};

// Runs a job that gives a Result on the blocking pool: the job's own result, or the
// runtime's join failure.
template <typename T>
Result<T> run_blocking_job(TaskRunner& runner, std::function<Result<T>()> job) {
  std::optional<Result<T>> out;
  Status joined = runner.run_blocking([&] { out.emplace(job()); });
  if (!joined) return std::move(joined).take_error();
  if (!out) return err("task produced no result");
  return std::move(*out);
}

// Threads of the process. Each task's thread is kept until it has ended; run_blocking
// runs the job on a thread of its own and joins it.
class ThreadTaskRunner final : public TaskRunner {
 public:
  ThreadTaskRunner();
  // Stops with kStopBound; threads still running after it are let go.
  ~ThreadTaskRunner() override;
  ThreadTaskRunner(const ThreadTaskRunner&) = delete;
  ThreadTaskRunner& operator=(const ThreadTaskRunner&) = delete;

  Status spawn(std::function<void()> task) override;
  Status run_blocking(std::function<void()> job) override;
  std::stop_token stop_token() const override { return stop_.get_token(); }

  // How long the end of the program waits for running tasks.
  static constexpr std::chrono::milliseconds kStopBound{1500};

  // Takes no more tasks, requests stop, and waits up to `bound` for the running tasks to
  // end; whether they all did. Their threads are joined when they did.
  bool stop(std::chrono::milliseconds bound);

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> finished;  // guarded by Shared::mutex
  };

  void reap_locked();

  std::shared_ptr<Shared> shared_;  // also held by each task's thread
  std::vector<Worker> workers_;     // guarded by shared_->mutex
  bool stopped_ = false;            // guarded by shared_->mutex
  std::stop_source stop_;
};

// The description of a job that ended by an exception.
std::string describe_failed_job(const std::exception_ptr& e);

}  // namespace nim
