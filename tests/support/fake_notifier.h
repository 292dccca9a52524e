/*
 * Keeps each title and body passed to show, in call order, under a mutex so notifications from
 * several threads are all recorded.
 */
#pragma once
// Records every notification asked for.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/notifier.h"

namespace nim::test {

class FakeNotifier final : public Notifier {
 public:
  void show(std::string title, std::string body) override {
    std::lock_guard lock(mutex_);
    shown_.emplace_back(std::move(title), std::move(body));
  }
  // Returns a copy, so readers never see later additions.
  std::vector<std::pair<std::string, std::string>> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

}  // namespace nim::test
