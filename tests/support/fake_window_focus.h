#pragma once
// Scripted keyboard focus. focused_window() answers from a script, one answer per call
// (the last one repeats); window_exists() answers from the set of open windows. Logs
// "focus <id>" (or "focus none") and "exists <id>" when given a log.

#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "shell/window_focus.h"
#include "support/event_log.h"

namespace nim::testing {

class FakeWindowFocus final : public WindowFocus {
 public:
  explicit FakeWindowFocus(EventLog* log = nullptr) : log_(log) {}

  // The answers of focused_window(), in order; the last one repeats.
  void script(std::deque<Result<WindowId>> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
  }
  void open(WindowId w) {
    std::lock_guard lock(mutex_);
    open_.insert(w);
  }
  void close(WindowId w) {
    std::lock_guard lock(mutex_);
    open_.erase(w);
  }

  Result<WindowId> focused_window() override {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) answers_.push_back(err("no window has the keyboard focus"));
    Result<WindowId> a = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    log_to(log_, a ? "focus " + std::to_string(*a) : std::string("focus none"));
    return a;
  }
  bool window_exists(WindowId w) override {
    std::lock_guard lock(mutex_);
    log_to(log_, "exists " + std::to_string(w));
    return open_.contains(w);
  }

 private:
  EventLog* log_;
  std::mutex mutex_;
  std::deque<Result<WindowId>> answers_;
  std::set<WindowId> open_;
};

}  // namespace nim::testing
