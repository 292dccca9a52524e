#pragma once
// A fake application handle for tests. Every platform service is a pointer that the test
// plugs in; using one that was not plugged in stops the test with a message naming it.
// Windows are a map label -> window that the test fills. Events sent to the pages are
// recorded. The configuration folder is a fresh temporary folder, removed at the end.
//
//   nim::testing::FakeApp app;
//   FakeShortcutService shortcuts;
//   app.shortcuts_service = &shortcuts;
//   app.windows["main"] = std::make_shared<MyFakeWindow>("main");
//
// Every accessor may be called from any thread.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/context.h"
#include "support/fake_focus.h"
#include "support/files.h"

namespace nim::testing {

struct EmittedEvent {
  std::string target;  // "*" for emit_all, else the window label
  std::string event;
  Json payload;

  bool operator==(const EmittedEvent&) const = default;
};

class FakeApp : public App {
 public:
  FakeApp() {
    config_folder = root_.path() + "/app.nimbrel";
    arguments = {"/usr/bin/nimbrel"};
  }
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  // --- what the test sets -------------------------------------------------------------
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
  Result<Monitor> monitor = err("no monitor");
  Result<PointerPosition> pointer = err("no pointer");
  Status emit_result = ok();  // what emit_all and emit_to answer
  std::vector<std::string> arguments;
  // The configuration folder (not created until someone needs it); an error makes
  // config_dir fail with that text.
  std::string config_folder;
  std::optional<std::string> config_dir_error;
  AppContext app_context;

  ShortcutService* shortcuts_service = nullptr;
  KeyboardFactory* keyboard_factory = nullptr;
  Clipboard* clipboard_service = nullptr;
  Sleeper* sleeper_service = nullptr;
  HttpClientFactory* http_factory = nullptr;
  TaskRunner* task_runner = nullptr;
  Autostart* autostart_service = nullptr;
  Tray* tray_service = nullptr;
  // By default no window has the focus and the accessibility bus does not answer.
  FocusService* focus_service = &default_focus;
  AccessibilityService* accessibility_service = &default_accessibility;
  FakeFocusService default_focus;
  FakeAccessibility default_accessibility;

  // --- what the test reads ------------------------------------------------------------
  std::vector<EmittedEvent> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  int restart_calls() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  std::vector<int> exit_codes() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  // The temporary folder that holds config_folder; free for the test's own files.
  const std::string& temp_root() const { return root_.path(); }

  // --- App ------------------------------------------------------------------------------
  std::shared_ptr<Window> window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }
  Result<Monitor> primary_monitor() override {
    std::lock_guard lock(mutex_);
    return monitor;
  }
  Result<PointerPosition> cursor_position() override {
    std::lock_guard lock(mutex_);
    return pointer;
  }
  Status emit_all(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back({"*", std::string(event), payload});
    return emit_result;
  }
  Status emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(label), std::string(event), payload});
    return emit_result;
  }
  const std::vector<std::string>& args() const override { return arguments; }
  void restart() override {
    std::lock_guard lock(mutex_);
    ++restarts_;
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
  }
  Result<std::string> config_dir() override {
    std::lock_guard lock(mutex_);
    if (config_dir_error) return err(*config_dir_error);
    return config_folder;
  }
  const AppContext& context() const override { return app_context; }

  ShortcutService& shortcuts() override { return need(shortcuts_service, "ShortcutService (shortcuts_service)"); }
  KeyboardFactory& keyboard() override { return need(keyboard_factory, "KeyboardFactory (keyboard_factory)"); }
  Clipboard& clipboard() override { return need(clipboard_service, "Clipboard (clipboard_service)"); }
  Sleeper& sleeper() override { return need(sleeper_service, "Sleeper (sleeper_service)"); }
  HttpClientFactory& http() override { return need(http_factory, "HttpClientFactory (http_factory)"); }
  TaskRunner& tasks() override { return need(task_runner, "TaskRunner (task_runner)"); }
  Autostart& autostart() override { return need(autostart_service, "Autostart (autostart_service)"); }
  Tray& tray() override { return need(tray_service, "Tray (tray_service)"); }
  FocusService& focus() override { return need(focus_service, "FocusService (focus_service)"); }
  AccessibilityService& accessibility() override {
    return need(accessibility_service, "AccessibilityService (accessibility_service)");
  }

 private:
  [[noreturn]] static void die(const char* what) {
    std::fprintf(stderr, "FakeApp: %s\n", what);
    std::abort();
  }
  template <typename T>
  static T& need(T* service, const char* name) {
    if (!service) {
      std::fprintf(stderr, "FakeApp: the test uses a %s but did not plug one in\n", name);
      std::abort();
    }
    return *service;
  }

  test::TempDir root_;
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> emitted_;
  int restarts_ = 0;
  std::vector<int> exits_;
};

}  // namespace nim::testing
