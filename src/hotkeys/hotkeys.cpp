/*
 * Keeps the BUSY guard, sends each hotkey press to the read or write task, and registers the pair
 * of shortcuts. on_shortcut ignores releases and picks a task; start_flow claims BUSY and spawns
 * the task chosen from g_read_task or g_write_task. replace_flow_tasks can swap either task, and a
 * null entry puts back the default. apply_hotkeys checks both texts before it touches any
 * registration, and falls back to the saved pair if registration fails.
 */
#include "hotkeys/hotkeys.h"

#include <string>

#include "flows/flows.h"
#include "settings/settings.h"
#include "shell/app.h"
#include "shell/tasks.h"

namespace nim {

std::atomic<bool> BUSY{false};

namespace {

std::atomic<FlowTask> g_read_task{&read_flow};
std::atomic<FlowTask> g_write_task{&write_task};

// Registers the saved pair again after a failed registration; every failure is ignored.
void roll_back_to_saved(App& app) {
  ShortcutService& service = app.shortcuts();
  const AppSettings saved = load_settings(app);
  (void)service.unregister_all();
  if (Result<Shortcut> w = service.parse(saved.hotkey_write)) (void)service.register_shortcut(*w);
  if (Result<Shortcut> r = service.parse(saved.hotkey_read)) (void)service.register_shortcut(*r);
}

void start_flow(App& app, FlowTask task) {
  // exchange tests and sets in one step, so when two presses race, only one of them gets to spawn
  // a task.
  if (BUSY.exchange(true)) return;  // a task runs: drop the press
  // started starts out as a failure, so a spawn that throws still counts as not started.
  Status started = err("");
  try {
    started = app.tasks().spawn([&app, task] {
      try {
        task(app);
      } catch (...) {
        BUSY.store(false);
      }
    });
  } catch (...) {
  }
  // The task never started, so nothing else would clear the flag.
  if (!started) BUSY.store(false);
}

}  // namespace

Status apply_hotkeys(App& app, std::string_view write, std::string_view read) {
  ShortcutService& service = app.shortcuts();
  Result<Shortcut> w = service.parse(write);
  if (!w) return err("Atajo inválido: " + std::string(write));
  Result<Shortcut> r = service.parse(read);
  if (!r) return err("Atajo inválido: " + std::string(read));
  // Identical shortcuts are refused before anything is unregistered, so the current pair stays in
  // place.
  if (*w == *r) return err("Los dos atajos no pueden ser iguales");

  (void)service.unregister_all();
  // Write is registered before read; if write fails, read is never attempted.
  Status registered = service.register_shortcut(*w);
  if (registered) registered = service.register_shortcut(*r);
  if (registered) return ok();

  // The message is built before the rollback, so it reports the failure that caused it, not
  // anything that happens during the rollback.
  std::string message = "No se pudo registrar el atajo (¿lo usa otra app?): " + registered.error();
  roll_back_to_saved(app);
  return err(std::move(message));
}

void on_shortcut(App& app, const Shortcut& shortcut, ShortcutState state) {
  if (state == ShortcutState::Released) return;
  const AppSettings settings = load_settings(app);
  Result<Shortcut> read = app.shortcuts().parse(settings.hotkey_read);
  // Any press that is not the read hotkey starts the write task. This includes the case where the
  // saved read text no longer parses.
  if (read && *read == shortcut)
    start_read_flow(app);
  else
    start_write_flow(app);
}

void start_read_flow(App& app) { start_flow(app, g_read_task.load()); }
void start_write_flow(App& app) { start_flow(app, g_write_task.load()); }

FlowTasks replace_flow_tasks(FlowTasks tasks) {
  FlowTasks old;
  old.read = g_read_task.exchange(tasks.read ? tasks.read : &read_flow);
  old.write = g_write_task.exchange(tasks.write ? tasks.write : &write_task);
  return old;
}

}  // namespace nim
