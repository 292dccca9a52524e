#pragma once
// The blocking sleeps of the capture routines.

#include <stop_token>
#include <utility>

namespace nim {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_ms(unsigned ms) = 0;
  // Whether waits are being cut short: the program is ending.
  virtual bool cut_short() const { return false; }
};

// Blocks the calling thread for the time asked, or until stop is requested on the token
// it was given: once the program is ending, waits are cut short.
class ThreadSleeper final : public Sleeper {
 public:
  explicit ThreadSleeper(std::stop_token stop = {}) : stop_(std::move(stop)) {}
  void sleep_ms(unsigned ms) override;
  bool cut_short() const override { return stop_.stop_requested(); }

 private:
  std::stop_token stop_;
};

}  // namespace nim
