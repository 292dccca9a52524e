#include "shell/tasks.h"

#include <stdexcept>
#include <thread>

namespace nim {

std::string describe_failed_job(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("task panicked: ") + ex.what();
  } catch (...) {
    return "task panicked";
  }
}

void ThreadTaskRunner::spawn(std::function<void()> task) {
  std::thread([task = std::move(task)] {
    try {
      task();
    } catch (...) {
    }
  }).detach();
}

Status ThreadTaskRunner::run_blocking(std::function<void()> job) {
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) return err(describe_failed_job(failure));
  return ok();
}

}  // namespace nim
