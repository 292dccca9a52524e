#include "shell/sleeper.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nim {

void ThreadSleeper::sleep_ms(unsigned ms) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Nothing but a stop ends the wait early.
  wake.wait_for(lock, stop_, std::chrono::milliseconds(ms), [] { return false; });
}

}  // namespace nim
