#pragma once
// A recording tray. Every call goes into `calls()`:
//   "item <id> <label> enabled|disabled accel=<accelerator>", "menu <id>,<id>,...", "icon <id>".
// Each kind of call can be made to fail with a given text; the built icon's settings are
// kept, so a test can read them and fire its handlers.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/tray.h"

namespace nim::testing {

class FakeTray : public Tray {
 public:
  void fail_item(const std::string& id, const std::string& message) { item_failures_[id] = message; }
  void fail_menu(const std::string& message) { menu_failure_ = message; }
  void fail_icon(const std::string& message) { icon_failure_ = message; }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The settings of the last icon built; none before.
  std::optional<TrayIconSpec> icon() const {
    std::lock_guard lock(mutex_);
    return icon_;
  }

  Result<MenuItem> create_menu_item(const std::string& id, const std::string& label, bool enabled,
                                    const std::string& accelerator) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("item " + id + " " + label + (enabled ? " enabled" : " disabled") + " accel=" + accelerator);
    if (auto it = item_failures_.find(id); it != item_failures_.end()) return err(it->second);
    return MenuItem{id, label, enabled, accelerator};
  }
  Result<Menu> create_menu(std::vector<MenuItem> items) override {
    std::lock_guard lock(mutex_);
    std::string ids;
    for (const MenuItem& i : items) ids += (ids.empty() ? "" : ",") + i.id;
    calls_.push_back("menu " + ids);
    if (menu_failure_) return err(*menu_failure_);
    return Menu{std::move(items)};
  }
  Status build_tray_icon(const TrayIconSpec& spec) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("icon " + spec.id);
    if (icon_failure_) return err(*icon_failure_);
    icon_ = spec;
    return ok();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> item_failures_;
  std::optional<std::string> menu_failure_, icon_failure_;
  std::optional<TrayIconSpec> icon_;
};

}  // namespace nim::testing
