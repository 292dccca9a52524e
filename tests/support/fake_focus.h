#pragma once
// The focused window and the accessibility bus's answer, as the test sets them. Both count
// the questions they are asked.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "shell/focus.h"

namespace nim::testing {

class FakeFocusService final : public FocusService {
 public:
  // Nothing set: no window has the focus (the flows then go on as they always did).
  void set(FocusedWindow w) {
    std::lock_guard lock(mutex_);
    window_ = std::move(w);
  }
  // No window has the focus again.
  void clear() {
    std::lock_guard lock(mutex_);
    window_.reset();
  }
  int asked() const { return asked_; }

  Result<FocusedWindow> focused_window() override {
    ++asked_;
    std::lock_guard lock(mutex_);
    if (!window_) return err("no window has the focus");
    return *window_;
  }

 private:
  std::mutex mutex_;
  std::optional<FocusedWindow> window_;
  std::atomic<int> asked_{0};
};

class FakeAccessibility final : public AccessibilityService {
 public:
  std::atomic<FocusedObject> answer{FocusedObject::Unknown};
  int asked() const { return asked_; }
  std::uint32_t last_pid() const { return pid_; }
  std::chrono::milliseconds last_bound() const { return std::chrono::milliseconds(bound_ms_.load()); }

  FocusedObject focused_object(std::uint32_t pid, std::chrono::milliseconds bound) override {
    ++asked_;
    pid_ = pid;
    bound_ms_ = bound.count();
    return answer.load();
  }

 private:
  std::atomic<int> asked_{0};
  std::atomic<std::uint32_t> pid_{0};
  std::atomic<long long> bound_ms_{0};
};

}  // namespace nim::testing
