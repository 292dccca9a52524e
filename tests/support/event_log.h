#pragma once
// One log shared by the recording fakes, so a test can assert the interleaved order of
// clipboard operations, key events and waits.

#include <mutex>
#include <string>
#include <vector>

namespace nim::testing {

class EventLog {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

inline void log_to(EventLog* log, std::string entry) {
  if (log) log->add(std::move(entry));
}

}  // namespace nim::testing
