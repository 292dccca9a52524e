/*
 * Keeps a shell's main loop on a thread of its own and ends it at gtest's global teardown. The
 * loop thread fulfils a promise once build_and_run returns, and the environment's TearDown asks
 * the shell to exit and waits on that promise.
 */
#include "integration/support/shell_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "integration/support/x11_probe.h"
#include "shell/context.h"

namespace nim::testing_support {
namespace {

class ShellLoopEnd final : public ::testing::Environment {
 public:
  ShellLoopEnd(linux_backend::GtkShell* shell, std::thread loop, std::shared_future<void> ended)
      : shell_(shell), loop_(std::move(loop)), ended_(std::move(ended)) {}

  void TearDown() override {
    shell_->exit(0);
    // With kTimeFactor 3 the wait is 30 s.
    const auto limit = std::chrono::seconds(10) * kTimeFactor;
    if (ended_.wait_for(limit) == std::future_status::ready) {
      loop_.join();
    } else {
      // A std::thread that is still joinable when destroyed calls std::terminate, so a loop that
      // did not end is detached; joining it would hang the test run.
      loop_.detach();
      ADD_FAILURE() << "the shell's main loop did not end within " << limit.count() << " s of its exit";
    }
  }

 private:
  linux_backend::GtkShell* shell_;
  std::thread loop_;
  std::shared_future<void> ended_;
};

}  // namespace

void run_shell_on_own_thread(linux_backend::GtkShell* shell) {
  auto ended = std::make_shared<std::promise<void>>();
  std::shared_future<void> ended_future = ended->get_future().share();
  std::thread loop([shell, ended] {
    Result<int> code = shell->build_and_run(build_app_context());
    if (!code) std::fprintf(stderr, "shell ended: %s\n", code.error().c_str());
    // Set on every return of build_and_run, error or not, so that TearDown does not wait out its
    // limit for a loop that has already ended.
    ended->set_value();
  });
  // gtest owns the environment and tears it down after the last test.
  ::testing::AddGlobalTestEnvironment(new ShellLoopEnd(shell, std::move(loop), std::move(ended_future)));
}

}  // namespace nim::testing_support
