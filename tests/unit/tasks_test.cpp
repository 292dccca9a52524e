// The task runner's ownership of its threads at the end of the program, and the sleeps
// that end early on its stop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "shell/sleeper.h"
#include "shell/tasks.h"

namespace nim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ThreadTaskRunner, StopCutsTheWaitsOfRunningTasksShortAndTakesNoNewTasks) {
  ThreadTaskRunner runner;
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(runner.spawn([&] {
    entered.set_value();
    ThreadSleeper(runner.stop_token()).sleep_ms(60'000);
    finished = true;
  }));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

  const auto asked = Clock::now();
  EXPECT_TRUE(runner.stop(5s));
  EXPECT_LT(Clock::now() - asked, 2s) << "the sleep did not end on stop";
  EXPECT_TRUE(finished) << "stop returned before the task ended";

  bool ran = false;
  EXPECT_FALSE(runner.spawn([&] { ran = true; }));
  // A task on its way out may still put things back through the blocking pool.
  EXPECT_TRUE(runner.run_blocking([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(ThreadTaskRunner, StopGivesUpAfterItsBoundOnATaskThatDoesNotEnd) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  ThreadTaskRunner runner;
  ASSERT_TRUE(runner.spawn([opened] { opened.wait(); }));

  const auto asked = Clock::now();
  EXPECT_FALSE(runner.stop(200ms));
  EXPECT_GE(Clock::now() - asked, 200ms);

  gate.set_value();
  EXPECT_TRUE(runner.stop(5s)) << "the task ended once let go";
}

TEST(ThreadTaskRunner, ATaskThatThrowsStillCountsAsEnded) {
  ThreadTaskRunner runner;
  ASSERT_TRUE(runner.spawn([] { throw 42; }));
  EXPECT_TRUE(runner.stop(5s));
}

TEST(ThreadSleeper, SleepsTheWholeTimeWithoutAStop) {
  std::stop_source never;
  const auto start = Clock::now();
  ThreadSleeper(never.get_token()).sleep_ms(120);
  EXPECT_GE(Clock::now() - start, 120ms);
}

}  // namespace
}  // namespace nim
