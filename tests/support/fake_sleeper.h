#pragma once
// Recording sleeper: logs "sleep <ms>" and returns at once.

#include <string>

#include "shell/sleeper.h"
#include "support/event_log.h"

namespace nim::testing {

class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(EventLog* log = nullptr) : log_(log) {}
  void sleep_ms(unsigned ms) override {
    total_ms += ms;
    log_to(log_, "sleep " + std::to_string(ms));
  }
  unsigned total_ms = 0;

 private:
  EventLog* log_;
};

}  // namespace nim::testing
