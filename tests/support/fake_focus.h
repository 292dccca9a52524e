#pragma once
// The focused window, as the test sets it. Counts the questions.

#include <atomic>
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

}  // namespace nim::testing
