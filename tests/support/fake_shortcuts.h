#pragma once
// A recording global-shortcut service. It parses with the program's own hotkey parser,
// keeps the set of registered shortcuts and writes every call into `calls()`:
//   "parse <text>", "unregister_all", "register <canonical text>".
// Registrations can be refused per shortcut (by canonical text) with a given failure text.
// Safe to call from several threads.

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hotkeys/hotkey_text.h"
#include "shell/shortcuts.h"

namespace nim::testing {

class FakeShortcutService : public ShortcutService {
 public:
  // Registering `canonical` (e.g. "ctrl+alt+t") fails with `message` from now on.
  void refuse(const std::string& canonical, const std::string& message) {
    std::lock_guard lock(mutex_);
    refused_[canonical] = message;
  }
  void fail_unregister(bool fail) {
    std::lock_guard lock(mutex_);
    fail_unregister_ = fail;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Canonical texts of the registered shortcuts, in registration order.
  std::vector<std::string> registered() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Shortcut& s : registered_) out.push_back(render_shortcut(s));
    return out;
  }

  Result<Shortcut> parse(std::string_view text) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("parse " + std::string(text));
    return parse_hotkey(text);
  }
  Status unregister_all() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("unregister_all");
    registered_.clear();
    if (fail_unregister_) return err("unregister failed");
    return ok();
  }
  Status register_shortcut(const Shortcut& s) override {
    std::lock_guard lock(mutex_);
    const std::string text = render_shortcut(s);
    calls_.push_back("register " + text);
    if (auto it = refused_.find(text); it != refused_.end()) return err(it->second);
    if (std::find(registered_.begin(), registered_.end(), s) != registered_.end())
      return err("HotKey already registered: " + text);
    registered_.push_back(s);
    return ok();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Shortcut> registered_;
  std::map<std::string, std::string> refused_;
  bool fail_unregister_ = false;
};

}  // namespace nim::testing
