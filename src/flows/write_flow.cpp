#include <exception>
#include <optional>
#include <string>

#include "app/events.h"
#include "app/windows.h"
#include "flows/capture.h"
#include "flows/flows.h"
#include "flows/focus_rules.h"
#include "hotkeys/hotkeys.h"
#include "settings/settings.h"
#include "shell/app.h"
#include "shell/focus.h"
#include "shell/tasks.h"
#include "translator/translator.h"

namespace nim {
namespace {

// The window that took the capture's keys still takes keys (so it is still there): the
// paste cannot land in another program. Unknown at either end counts as moved.
bool focus_unchanged(App& app, const Result<FocusedWindow>& origin) {
  if (!origin) return false;
  const Result<FocusedWindow> now = app.focus().focused_window();
  return now && now->id == origin->id;
}

}  // namespace

Status write_flow(App& app) {
  const AppSettings settings = load_settings(app);
  // The window the capture's keys go to: asked once, for the checks before any key or
  // clipboard change and for the paste's guard.
  const Result<FocusedWindow> origin = app.focus().focused_window();
  if (Status s = check_rewritable_focus(app, origin); !s) return s;
  emit_status(app, "busy", "Capturando texto…");

  Result<FieldCapture> capture = capture_field_task(app);
  if (!capture) return std::move(capture).take_error();

  // From here until the paste owns it, the user's earlier clipboard text is ours to put back.
  Result<std::string> rewritten = err("");
  try {
    emit_status(app, "busy", "Traduciendo…");
    rewritten = translate_gemini(app.http(), settings.api_key, settings.target_lang, settings.tone,
                                 capture->field_text);
  } catch (...) {
    rewritten = err(describe_failed_job(std::current_exception()));
  }
  if (rewritten && !focus_unchanged(app, origin)) rewritten = err(std::string(kFocusMovedText));
  if (!rewritten) {
    // The capture left the field's text on the clipboard. A failed restore changes nothing
    // of the outcome: the rewrite's failure, or the focus gone elsewhere, is what the user
    // hears of.
    (void)app.tasks().run_blocking([&] { restore_clipboard(app.clipboard(), capture->previous_clipboard); });
    return std::move(rewritten).take_error();
  }

  // The paste puts the earlier clipboard back itself, on its failure paths as well; a paste
  // job that threw did not, so a failed paste puts it back once more (harmless after the first).
  const SavedClipboard previous = capture->previous_clipboard;
  Status pasted = paste_text_task(app, std::move(*rewritten), std::move(capture->previous_clipboard));
  if (!pasted) {
    (void)app.tasks().run_blocking([&] { restore_clipboard(app.clipboard(), previous); });
    return pasted;
  }

  emit_status(app, "ready", "Traducido ✓");
  return ok();
}

void write_task(App& app) {
  ClearBusyOnExit clear_busy;

  Status result = err("");
  try {
    result = write_flow(app);
  } catch (...) {
    result = err(describe_failed_job(std::current_exception()));
  }
  if (result) return;

  emit_status(app, "error", result.error());
  show_main_window(app);
}

}  // namespace nim
