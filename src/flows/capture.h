#pragma once
// Moving text in and out of the focused program through the clipboard and simulated
// keystrokes: the selection capture of the read flow, the field capture and the paste of
// the write flow, and the blocking jobs that run them.
//
// The user's clipboard text is never lost: every path that saved it writes it back unless
// a paste is still to come, failures included, and where nothing was saved our own
// marker text is taken off the clipboard again.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/clipboard.h"
#include "shell/keyboard.h"
#include "shell/sleeper.h"

namespace nim {

class App;

// Written to the clipboard just before a copy chord; reading it back means the copy put
// nothing there. It replaces whatever the clipboard held, so a copied text equal to the
// earlier clipboard text is still seen as copied.
inline constexpr std::string_view CLIPBOARD_SENTINEL = "\x01" "nim-empty" "\x01";

inline constexpr std::string_view kNoSelectionText = "No hay texto seleccionado";
inline constexpr std::string_view kEmptyFieldText = "El campo está vacío o no se pudo copiar";

// Fixed waits in milliseconds. They give the focused program time to see the clipboard
// change, the modifier releases and each chord; none is shortened or skipped.
namespace capture_wait {
inline constexpr unsigned kSelectionAfterSentinel = 120;
inline constexpr unsigned kSelectionAfterRelease = 40;
inline constexpr unsigned kSelectionAfterCopy = 180;
inline constexpr unsigned kFieldAfterSentinel = 150;
inline constexpr unsigned kFieldAfterRelease = 50;
inline constexpr unsigned kFieldAfterSelectAll = 60;
inline constexpr unsigned kFieldAfterCopy = 180;
inline constexpr unsigned kPasteAfterWrite = 80;
inline constexpr unsigned kPasteAfterPaste = 250;
}  // namespace capture_wait

// What the field capture hands the write flow: the field's text exactly as copied (never
// the sentinel, never blank) and the clipboard text from before the capture. The write
// flow passes `previous_clipboard` to the paste, or to restore_clipboard when it fails
// before the paste.
struct FieldCapture {
  std::string field_text;
  std::optional<std::string> previous_clipboard;
};

// Control held down around one click of the character's key. The first failing step ends
// the chord with the simulator's text; a Control left down is released when the simulator
// is discarded.
Status send_ctrl_chord(KeyboardSimulator& keyboard, char32_t character);

// Puts the saved text back; with nothing saved, takes our own text (the sentinel, a pasted
// text) off the clipboard. Failures are ignored: the caller's outcome does not change.
void restore_clipboard(Clipboard& clipboard, const std::optional<std::string>& saved);

Result<std::string> capture_selection(KeyboardFactory& keys, Clipboard& clipboard, Sleeper& sleeper);
Result<FieldCapture> capture_field(KeyboardFactory& keys, Clipboard& clipboard, Sleeper& sleeper);
// The selection where it is PRIMARY alone (flows/focus_rules.h): no key is sent and the
// clipboard is not touched; blank or nothing is kNoSelectionText.
Result<std::string> capture_primary_selection(Clipboard& clipboard);
// Owns `previous`: written back after the paste, and on every failure path too.
Status paste_text(KeyboardFactory& keys, Clipboard& clipboard, Sleeper& sleeper, std::string text,
                  std::optional<std::string> previous);

// The blocking jobs: each runs its routine on the application's blocking pool with the
// application's services and gives the routine's result, or the runtime's failure text
// when the job could not deliver one.
Result<std::string> capture_selection_task(App& app);
Result<std::string> capture_primary_selection_task(App& app);
Result<FieldCapture> capture_field_task(App& app);
Status paste_text_task(App& app, std::string text, std::optional<std::string> previous);

}  // namespace nim
