#include "integration/support/shell_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/gtk_shell.h"
#include "shell/context.h"

namespace nim::testing_support {
namespace {

struct Running {
  linux_backend::GtkShell* shell;
  std::shared_future<void> ended;
};

std::mutex g_mutex;
std::vector<Running> g_running;

struct EndShells : ::testing::Environment {
  void TearDown() override {
    std::vector<Running> running;
    {
      std::lock_guard lock(g_mutex);
      running.swap(g_running);
    }
    for (Running& r : running) {
      r.shell->exit(0);
      if (r.ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        std::fprintf(stderr, "the shell's loop did not end\n");
    }
  }
};

[[maybe_unused]] ::testing::Environment* const g_end_shells = ::testing::AddGlobalTestEnvironment(new EndShells);

}  // namespace

void run_shell_on_thread(linux_backend::GtkShell& shell) {
  auto ended = std::make_shared<std::promise<void>>();
  {
    std::lock_guard lock(g_mutex);
    g_running.push_back({&shell, ended->get_future().share()});
  }
  std::thread([&shell, ended] {
    Result<int> code = shell.build_and_run(build_app_context());
    std::fprintf(stderr, "shell ended: %s\n", code ? std::to_string(*code).c_str() : code.error().c_str());
    ended->set_value();
  }).detach();
}

}  // namespace nim::testing_support
