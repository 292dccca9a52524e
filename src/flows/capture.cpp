#include "flows/capture.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "common/text.h"
#include "shell/app.h"
#include "shell/tasks.h"

namespace nim {
namespace {

using std::chrono::milliseconds;

// The modifiers the user may still hold from the hotkey: release events only, failures
// ignored. Shift and Super go too, or Ctrl+C would reach the program as Ctrl+Shift+C.
void release_hotkey_modifiers(KeyboardSimulator& keyboard) {
  for (Key k : {Key::alt(), Key::control(), Key::shift(), Key::super()}) {
    (void)keyboard.key(k, KeyDirection::Release);
  }
}

// The clipboard held empty, the releases and the copy chords: "a" then "c" for the field,
// "c" alone for the selection.
struct CopySteps {
  unsigned after_hold;
  unsigned after_release;
  bool select_all;
  unsigned after_select_all;
  unsigned after_copy;
};

// What the copy gave: its text; nothing when no copy came within the bound (`came` is false
// then); a failure of a chord or of the read.
Result<std::optional<std::string>> copy_to_clipboard(KeyboardSimulator& keyboard, Clipboard& clipboard,
                                                     Sleeper& sleeper, const CopySteps& steps, bool& came) {
  came = false;
  (void)clipboard.hold_empty();
  sleeper.sleep_ms(steps.after_hold);
  release_hotkey_modifiers(keyboard);
  sleeper.sleep_ms(steps.after_release);
  if (steps.select_all) {
    if (sleeper.cut_short()) return std::optional<std::string>();
    if (Status s = send_ctrl_chord(keyboard, U'a'); !s) return std::move(s).take_error();
    sleeper.sleep_ms(steps.after_select_all);
  }
  // Once the program is ending no chord goes out: a copy would come after it.
  if (sleeper.cut_short()) return std::optional<std::string>();
  if (Status s = send_ctrl_chord(keyboard, U'c'); !s) return std::move(s).take_error();
  sleeper.sleep_ms(steps.after_copy);
  came = clipboard.wait_for_copy(milliseconds(capture_wait::kCopyBound - steps.after_copy));
  if (!came) return std::optional<std::string>();
  Result<std::string> text = clipboard.read_text();
  if (!text) return std::move(text).take_error();
  return std::optional<std::string>(std::move(text).value());
}

// The saved clipboard back; when no copy came, one that comes late is undone too.
void put_back(Clipboard& clipboard, const SavedClipboard& saved, bool copy_came) {
  (void)clipboard.restore(saved, milliseconds(copy_came ? 0 : capture_wait::kUndoLateCopy));
}

}  // namespace

Status send_ctrl_chord(KeyboardSimulator& keyboard, char32_t character) {
  if (Status s = keyboard.key(Key::control(), KeyDirection::Press); !s) return s;
  if (Status s = keyboard.key(Key::chr(character), KeyDirection::Click); !s) return s;
  return keyboard.key(Key::control(), KeyDirection::Release);
}

void restore_clipboard(Clipboard& clipboard, const SavedClipboard& saved) {
  (void)clipboard.restore(saved, milliseconds(0));
}

Result<std::string> capture_selection(KeyboardFactory& keys, Clipboard& clipboard, Sleeper& sleeper) {
  Result<std::unique_ptr<KeyboardSimulator>> keyboard = keys.create();
  if (!keyboard) return std::move(keyboard).take_error();
  const SavedClipboard saved = clipboard.save();
  bool came = false;
  Result<std::optional<std::string>> copied =
      copy_to_clipboard(**keyboard, clipboard, sleeper,
                        {capture_wait::kSelectionAfterHold, capture_wait::kSelectionAfterRelease, false, 0,
                         capture_wait::kSelectionAfterCopy},
                        came);
  keyboard->reset();  // a failed chord's Control goes up before the clipboard is touched again
  put_back(clipboard, saved, came);
  if (!copied) return std::move(copied).take_error();
  if (!*copied || is_blank(**copied)) return err(std::string(kNoSelectionText));
  return std::move(**copied);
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
  SavedClipboard saved = clipboard.save();
  bool came = false;
  Result<std::optional<std::string>> copied =
      copy_to_clipboard(**keyboard, clipboard, sleeper,
                        {capture_wait::kFieldAfterHold, capture_wait::kFieldAfterRelease, true,
                         capture_wait::kFieldAfterSelectAll, capture_wait::kFieldAfterCopy},
                        came);
  keyboard->reset();
  if (!copied || !*copied || is_blank(**copied)) {
    put_back(clipboard, saved, came);
    if (!copied) return std::move(copied).take_error();
    return err(std::string(kEmptyFieldText));
  }
  // The clipboard keeps the field's text; the saved clipboard goes back after the paste, or
  // through restore_clipboard when the write flow stops before it.
  return FieldCapture{std::move(**copied), std::move(saved)};
}

Status paste_text(KeyboardFactory& keys, Clipboard& clipboard, Sleeper& sleeper, std::string text,
                  SavedClipboard previous) {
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
  if (sleeper.cut_short()) {
    keyboard->reset();
    restore_clipboard(clipboard, previous);
    return err(std::string(kNotPastedText));
  }
  if (Status s = send_ctrl_chord(**keyboard, U'v'); !s) {
    keyboard->reset();
    restore_clipboard(clipboard, previous);
    return s;
  }
  sleeper.sleep_ms(capture_wait::kPasteAfterPaste);
  // The user's clipboard comes back only once the program has taken the text.
  const bool taken =
      clipboard.wait_for_paste(milliseconds(capture_wait::kPasteBound - capture_wait::kPasteAfterPaste));
  restore_clipboard(clipboard, previous);
  if (!taken) return err(std::string(kNotPastedText));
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

Status paste_text_task(App& app, std::string text, SavedClipboard previous) {
  return run_blocking_job<void>(app.tasks(), [&app, text = std::move(text), previous = std::move(previous)]() mutable {
    return paste_text(app.keyboard(), app.clipboard(), app.sleeper(), std::move(text), std::move(previous));
  });
}

}  // namespace nim
