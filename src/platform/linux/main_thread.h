#pragma once
// The one hand-off to the GLib main loop of the default main context for the whole Linux
// backend. Work asked from the loop's own thread runs at once; work asked from another
// thread is queued, run on the loop in the order asked, and (for run_on_main) waited for.
// Once the loop has ended (stop_main_loop_calls), every queued and every later call from
// another thread fails instead of waiting for a loop that will not run it again.

#include <functional>
#include <optional>
#include <utility>

#include "common/result.h"

namespace nim::linux_backend {

// Runs `work` on the main loop and waits for it. Fails when the loop has ended before it
// ran the work, or when the work threw.
Status run_on_main(std::function<void()> work);

// Queues `work` on the main loop without waiting; it is dropped once the loop has ended.
void post_to_main(std::function<void()> work);

// The answer of `work`, run on the main loop; a hand-off failure becomes the error.
template <typename T>
Result<T> call_on_main(std::function<Result<T>()> work) {
  std::optional<Result<T>> out;
  Status ran = run_on_main([&] { out.emplace(work()); });
  if (!ran) return std::move(ran).take_error();
  return std::move(*out);
}

// Names the calling thread as the one that runs the main loop, so that work asked from it
// before the loop runs (the setup hook) runs at once. Also takes back an earlier stop.
void mark_main_thread();

// Whether the caller may use the main loop's objects now: it is the marked thread, or it
// holds the default main context.
bool on_main_thread();

// Called on the loop's thread when the loop has ended: queued calls fail, later calls
// from other threads fail at once.
void stop_main_loop_calls();

}  // namespace nim::linux_backend
