// The hand-off to the GLib main loop: this test's thread plays the loop's thread and
// iterates the default main context itself.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/linux/main_thread.h"

namespace nim {
namespace {

using namespace std::chrono_literals;
using linux_backend::call_on_main;
using linux_backend::mark_main_thread;
using linux_backend::post_to_main;
using linux_backend::run_on_main;
using linux_backend::stop_main_loop_calls;

// Iterates the default context until `done` holds; false when the time ran out.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The deadline is taken once, and `done` is checked before it, so a condition that already holds
  // returns true even when no time is left.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // With FALSE the iteration returns at once when nothing is pending, so the loop keeps polling
    // `done` and the deadline instead of sleeping in the context.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::yield();
  }
  return true;
}

TEST(MainLoopCalls, CallsFromManyThreadsRunOnTheLoopInTheOrderEachAsked) {
  // Makes this thread the loop's thread: calls made here run at once, and calls from other threads
  // wait for this thread to iterate.
  mark_main_thread();
  const std::thread::id loop = std::this_thread::get_id();
  constexpr int kThreads = 6, kCalls = 200;
  // Each thread's list is written only by its own calls, all run on this thread, so no lock is
  // needed and its order is that thread's asking order, 0 to 199.
  std::vector<std::vector<int>> seen(kThreads);  // touched on the loop only
  std::atomic<int> off_loop{0}, finished{0}, failed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        Status s = run_on_main([&, i] {
          if (std::this_thread::get_id() != loop) ++off_loop;
          seen[t].push_back(i);
        });
        if (!s) ++failed;
      }
      ++finished;
    });
  }
  // The loop is iterated before joining because every caller waits on it; joining first would
  // leave them waiting forever.
  const bool all = iterate_until([&] { return finished == kThreads; }, 30s);
  for (auto& c : callers) c.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(off_loop, 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(MainLoopCalls, TheLoopsOwnThreadRunsAtOnceAndAnswersComeBack) {
  mark_main_thread();
  bool ran = false;
  EXPECT_TRUE(run_on_main([&] { ran = true; }));
  EXPECT_TRUE(ran) << "ran without the loop iterating";

  std::future<Result<int>> answer =
      std::async(std::launch::async, [] { return call_on_main<int>([] { return Result<int>(7); }); });
  ASSERT_TRUE(iterate_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 10s));
  Result<int> r = answer.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);

  // An exception thrown on the loop comes back to the caller as a failed Status carrying its
  // message, "boom" here.
  std::future<Status> thrown = std::async(std::launch::async, [] {
    return run_on_main([] { throw std::runtime_error("boom"); });
  });
  ASSERT_TRUE(iterate_until([&] { return thrown.wait_for(0s) == std::future_status::ready; }, 10s));
  Status s = thrown.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "the call on the main loop failed: boom");
}

TEST(MainLoopCalls, OnceTheLoopHasEndedWaitingAndLaterCallsFailInsteadOfBlocking) {
  mark_main_thread();
  std::future<Status> waiting = std::async(std::launch::async, [] { return run_on_main([] {}); });
  // The call is queued once its wake-up is on the context; the context is not iterated.
  const auto end = std::chrono::steady_clock::now() + 10s;
  // The context is only polled, never iterated, so the queued call stays unrun while the loop is
  // stopped.
  while (!g_main_context_pending(nullptr) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(g_main_context_pending(nullptr)) << "the call was never queued";
  // Stopping must release the caller already waiting on the queued call, not only refuse later
  // ones.
  stop_main_loop_calls();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the waiting call still blocks";
  EXPECT_FALSE(waiting.get());

  std::future<Status> later = std::async(std::launch::async, [] { return run_on_main([] {}); });
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  Status s = later.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "the main loop has ended");

  bool posted_ran = false;
  std::thread([&] { post_to_main([&] { posted_ran = true; }); }).join();
  // Drains everything pending, so work posted after the stop would have had its chance to run.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(posted_ran) << "work posted after the end still ran";
  EXPECT_TRUE(run_on_main([] {})) << "the loop's own thread still runs its work at once";
}

}  // namespace
}  // namespace nim
