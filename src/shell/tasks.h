#pragma once
// The asynchronous runtime of the hotkey flows: one worker thread per task, and a
// blocking pool for the clipboard and keystroke jobs that a task waits for.

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace nim {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Starts the task; nothing waits for it. An exception that escapes it is swallowed.
  virtual void spawn(std::function<void()> task) = 0;
  // Runs the job on the blocking pool and waits for it. A job that throws gives a failure
  // carrying the runtime's description of the failed job.
  virtual Status run_blocking(std::function<void()> job) = 0;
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

// Threads of the process: spawn detaches a worker, run_blocking runs the job on its own
// thread and joins it.
class ThreadTaskRunner final : public TaskRunner {
 public:
  void spawn(std::function<void()> task) override;
  Status run_blocking(std::function<void()> job) override;
};

// The description of a job that ended by an exception.
std::string describe_failed_job(const std::exception_ptr& e);

}  // namespace nim
