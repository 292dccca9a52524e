#pragma once
// Runs work on the GLib main loop's thread and waits for it; runs it directly when the
// caller already is that thread.

#include <functional>

namespace nim::linux_backend {

void run_on_main(const std::function<void()>& work);

// Names the calling thread as the one that runs the main loop, so that work asked from it
// before the loop runs (the setup hook) runs directly instead of waiting for the loop.
void mark_main_thread();

template <typename T>
T call_on_main(const std::function<T()>& work) {
  T out{};
  run_on_main([&] { out = work(); });
  return out;
}

}  // namespace nim::linux_backend
