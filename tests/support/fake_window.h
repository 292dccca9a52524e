#pragma once
// A recording window: every operation is written into `calls()` ("current_monitor",
// "outer_size", "outer_position", "is_visible", "set_position 10,20", "set_logical_size 380x48", "show",
// "show_when_sized", "hide", "set_focus"); queries answer what the test set, operations answer `op_result`.
//
//   auto main = std::make_shared<nim::testing::FakeWindow>("main");
//   main->monitor = nim::Monitor{0, 0, 1920, 1080, 1.0};
//   main->size = nim::PhysicalSize{336, 668};

#include <mutex>
#include <string>
#include <vector>

#include "shell/window.h"

namespace nim::testing {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  // --- what the test sets -------------------------------------------------------------
  Result<Monitor> monitor = err("no current monitor");
  Result<PhysicalSize> size = err("no size");
  Result<PhysicalPosition> position = err("no position");
  Result<bool> visible = false;
  Status op_result = ok();  // what set_position, show, hide, ... answer

  // --- what the test reads ------------------------------------------------------------
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // --- Window -------------------------------------------------------------------------
  const std::string& label() const override { return label_; }
  Result<Monitor> current_monitor() override { return record("current_monitor", monitor); }
  Result<PhysicalSize> outer_size() override { return record("outer_size", size); }
  Result<PhysicalPosition> outer_position() override { return record("outer_position", position); }
  Result<bool> is_visible() override { return record("is_visible", visible); }
  Status set_position(PhysicalPosition p) override {
    return record("set_position " + std::to_string(p.x) + "," + std::to_string(p.y), op_result);
  }
  Status set_logical_size(double w, double h) override {
    return record("set_logical_size " + number(w) + "x" + number(h), op_result);
  }
  Status show() override { return record("show", op_result); }
  Status show_when_sized() override { return record("show_when_sized", op_result); }
  Status hide() override { return record("hide", op_result); }
  Status set_focus() override { return record("set_focus", op_result); }

 private:
  template <typename T>
  T record(std::string call, const T& answer) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return answer;
  }
  static std::string number(double v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }

  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace nim::testing
