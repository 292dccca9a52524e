#pragma once
// The two global hotkeys: registration of the pair, dispatch of presses to the read and
// write tasks, and the busy guard that lets one task run at a time.

#include <atomic>
#include <string_view>

#include "common/result.h"
#include "shell/shortcuts.h"

namespace nim {

class App;

// True while a hotkey task runs. Set by start_read_flow / start_write_flow, cleared by
// the task when it ends. Every access is sequentially consistent (the default order).
extern std::atomic<bool> BUSY;

// Registers the pair with the global-shortcut service in place of the current one. On a
// registration failure, the saved pair of the settings file is registered again.
Status apply_hotkeys(App& app, std::string_view write, std::string_view read);

// The handler of the global-shortcut service; runs on the main loop and returns at once.
void on_shortcut(App& app, const Shortcut& shortcut, ShortcutState state);

// Start one task unless one runs already (then the press is dropped).
void start_read_flow(App& app);
void start_write_flow(App& app);

// The tasks that the starts spawn: read_flow and write_task (flows/flows.h) unless
// replaced. Tests replace them to see which task a press started; gives the previous pair.
using FlowTask = void (*)(App&);
struct FlowTasks {
  FlowTask read = nullptr;
  FlowTask write = nullptr;
};
FlowTasks replace_flow_tasks(FlowTasks tasks);

}  // namespace nim
