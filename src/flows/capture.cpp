#include "flows/capture.h"

#include <memory>
#include <utility>

#include "common/text.h"
#include "shell/app.h"
#include "shell/tasks.h"

namespace nim {
namespace {

std::optional<std::string> save_clipboard(Clipboard& clipboard) {
  Result<std::string> text = clipboard.read_text();
  if (!text) return std::nullopt;
  return std::move(text).value();
}

// The modifiers the user may still hold from the hotkey: release events only, failures
// ignored. Shift and Super go too, or Ctrl+C would reach the program as Ctrl+Shift+C.
void release_hotkey_modifiers(KeyboardSimulator& keyboard) {
  for (Key k : {Key::alt(), Key::control(), Key::shift(), Key::super()}) {
    (void)keyboard.key(k, KeyDirection::Release);
  }
}

bool nothing_copied(std::string_view text) { return text == CLIPBOARD_SENTINEL || is_blank(text); }

// Sentinel, releases and the copy chords, then the clipboard read: what the copy gave.
// The chords are "a" then "c" for the field, "c" alone for the selection.
struct CopySteps {
  unsigned after_sentinel;
  unsigned after_release;
  bool select_all;
  unsigned after_select_all;
  unsigned after_copy;
};

Result<std::string> copy_to_clipboard(KeyboardSimulator& keyboard, Clipboard& clipboard, Sleeper& sleeper,
                                      const CopySteps& steps) {
  (void)clipboard.write_text(std::string(CLIPBOARD_SENTINEL));
  sleeper.sleep_ms(steps.after_sentinel);
  release_hotkey_modifiers(keyboard);
  sleeper.sleep_ms(steps.after_release);
  if (steps.select_all) {
    if (Status s = send_ctrl_chord(keyboard, U'a'); !s) return std::move(s).take_error();
    sleeper.sleep_ms(steps.after_select_all);
  }
  if (Status s = send_ctrl_chord(keyboard, U'c'); !s) return std::move(s).take_error();
  sleeper.sleep_ms(steps.after_copy);
  return clipboard.read_text();
}

}  // namespace

Status send_ctrl_chord(KeyboardSimulator& keyboard, char32_t character) {
  if (Status s = keyboard.key(Key::control(), KeyDirection::Press); !s) return s;
  if (Status s = keyboard.key(Key::chr(character), KeyDirection::Click); !s) return s;
  return keyboard.key(Key::control(), KeyDirection::Release);
}

void restore_clipboard(Clipboard& clipboard, const std::optional<std::string>& saved) {
  if (saved) {
    (void)clipboard.write_text(*saved);
  } else {
    (void)clipboard.clear();
  }
}

Result<std::string> capture_selection(KeyboardFactory& keys, Clipboard& clipboard, Sleeper& sleeper) {
  Result<std::unique_ptr<KeyboardSimulator>> keyboard = keys.create();
  if (!keyboard) return std::move(keyboard).take_error();
  std::optional<std::string> saved = save_clipboard(clipboard);
  Result<std::string> copied =
      copy_to_clipboard(**keyboard, clipboard, sleeper,
                        {capture_wait::kSelectionAfterSentinel, capture_wait::kSelectionAfterRelease, false, 0,
                         capture_wait::kSelectionAfterCopy});
  keyboard->reset();  // a failed chord's Control goes up before the clipboard is touched again
  restore_clipboard(clipboard, saved);
  if (!copied) return copied;
  if (nothing_copied(*copied)) return err(std::string(kNoSelectionText));
  return copied;
}

Result<std::string> capture_primary_selection(Clipboard& clipboard) {
  Result<std::string> selected = clipboard.read_primary_text();
  if (!selected && selected.error() != clipboard_failure::kNoText) return selected;
  if (!selected || is_blank(*selected)) return err(std::string(kNoSelectionText));
  return selected;
}

Result<FieldCapture> capture_field(KeyboardFactory& keys, Clipboard& clipboard, Sleeper& sleeper) {
  Result<std::unique_ptr<KeyboardSimulator>> keyboard = keys.create();
  if (!keyboard) return std::move(keyboard).take_error();
  std::optional<std::string> saved = save_clipboard(clipboard);
  Result<std::string> copied =
      copy_to_clipboard(**keyboard, clipboard, sleeper,
                        {capture_wait::kFieldAfterSentinel, capture_wait::kFieldAfterRelease, true,
                         capture_wait::kFieldAfterSelectAll, capture_wait::kFieldAfterCopy});
  keyboard->reset();
  if (!copied || nothing_copied(*copied)) {
    restore_clipboard(clipboard, saved);
    if (!copied) return std::move(copied).take_error();
    return err(std::string(kEmptyFieldText));
  }
  // The clipboard keeps the field's text; the saved text goes back after the paste, or through
  // restore_clipboard when the write flow stops before it.
  return FieldCapture{std::move(copied).value(), std::move(saved)};
}

Status paste_text(KeyboardFactory& keys, Clipboard& clipboard, Sleeper& sleeper, std::string text,
                  std::optional<std::string> previous) {
  Result<std::unique_ptr<KeyboardSimulator>> keyboard = keys.create();
  if (!keyboard) {
    restore_clipboard(clipboard, previous);
    return std::move(keyboard).take_error();
  }
  if (Status s = clipboard.write_text(text); !s) {
    keyboard->reset();
    restore_clipboard(clipboard, previous);
    return s;
  }
  sleeper.sleep_ms(capture_wait::kPasteAfterWrite);
  if (Status s = send_ctrl_chord(**keyboard, U'v'); !s) {
    keyboard->reset();
    // With nothing saved the translation stays, so the user can still paste it by hand.
    if (previous) (void)clipboard.write_text(*previous);
    return s;
  }
  sleeper.sleep_ms(capture_wait::kPasteAfterPaste);
  // With no previous text the pasted text stays on the clipboard.
  if (previous) (void)clipboard.write_text(*previous);
  return ok();
}

Result<std::string> capture_selection_task(App& app) {
  return run_blocking_job<std::string>(
      app.tasks(), [&app] { return capture_selection(app.keyboard(), app.clipboard(), app.sleeper()); });
}

Result<std::string> capture_primary_selection_task(App& app) {
  return run_blocking_job<std::string>(app.tasks(), [&app] { return capture_primary_selection(app.clipboard()); });
}

Result<FieldCapture> capture_field_task(App& app) {
  return run_blocking_job<FieldCapture>(
      app.tasks(), [&app] { return capture_field(app.keyboard(), app.clipboard(), app.sleeper()); });
}

Status paste_text_task(App& app, std::string text, std::optional<std::string> previous) {
  return run_blocking_job<void>(app.tasks(), [&app, text = std::move(text), previous = std::move(previous)]() mutable {
    return paste_text(app.keyboard(), app.clipboard(), app.sleeper(), std::move(text), std::move(previous));
  });
}

}  // namespace nim
