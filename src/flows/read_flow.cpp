#include <exception>
#include <string>

#include "app/events.h"
#include "flows/capture.h"
#include "flows/flows.h"
#include "flows/focus_rules.h"
#include "hotkeys/hotkeys.h"
#include "settings/settings.h"
#include "shell/app.h"
#include "shell/tasks.h"
#include "translator/translator.h"

namespace nim {
namespace {

// Capture, translate and show; the failure message of the first step that fails.
Status read_steps(App& app) {
  const AppSettings settings = load_settings(app);

  Result<PointerPosition> start = app.cursor_position();
  if (!start) return std::move(start).take_error();

  // Where Ctrl+C would interrupt a job or start a command, the selection is read, not copied.
  Result<std::string> captured =
      focused_program_keeps_chords(app) ? capture_primary_selection_task(app) : capture_selection_task(app);
  if (!captured) return std::move(captured).take_error();

  Result<std::string> translated = translate_google(app.http(), *captured, settings.read_lang);
  if (!translated) return std::move(translated).take_error();

  show_tooltip(app, start->x, start->y, settings.read_lang, *translated);
  return ok();
}

}  // namespace

void read_flow(App& app) {
  ClearBusyOnExit clear_busy;

  Status shown = err("");
  try {
    shown = read_steps(app);
  } catch (...) {
    shown = err(describe_failed_job(std::current_exception()));
  }
  if (shown) return;

  // The error goes where the pointer is now; without a pointer it is dropped.
  if (Result<PointerPosition> now = app.cursor_position()) show_tooltip(app, now->x, now->y, "error", shown.error());
}

}  // namespace nim
