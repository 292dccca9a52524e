#pragma once
// Moving text in and out of the focused program through the clipboard and simulated
// keystrokes: the selection capture of the read flow, the field capture and the paste of
// the write flow, and the blocking jobs that run them.
//
// The user's clipboard is never lost: every path puts back all that it held (every form, up
// to a bound) unless a paste is still to come, failures included; where it held nothing it
// is left without an owner. Nothing of ours is offered to a clipboard history: while a copy
// is awaited the clipboard is held by an owner that offers nothing.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/clipboard.h"
#include "shell/keyboard.h"
#include "shell/sleeper.h"

namespace nim {

class App;

inline constexpr std::string_view kNoSelectionText = "No hay texto seleccionado";
inline constexpr std::string_view kEmptyFieldText = "El campo está vacío o no se pudo copiar";

// Fixed waits in milliseconds. They give the focused program time to see the clipboard
// change, the modifier releases and each chord; none is shortened or skipped.
namespace capture_wait {
inline constexpr unsigned kSelectionAfterHold = 120;
inline constexpr unsigned kSelectionAfterRelease = 40;
inline constexpr unsigned kSelectionAfterCopy = 180;
inline constexpr unsigned kFieldAfterHold = 150;
inline constexpr unsigned kFieldAfterRelease = 50;
inline constexpr unsigned kFieldAfterSelectAll = 60;
inline constexpr unsigned kFieldAfterCopy = 180;
inline constexpr unsigned kPasteAfterWrite = 80;
inline constexpr unsigned kPasteAfterPaste = 250;
// The waits after Ctrl+C and Ctrl+V are the least: the copy, and the focused program's
// request for the pasted text, are waited for up to these bounds after the chord (a busy
// program takes a few hundred milliseconds to act on a key).
inline constexpr unsigned kCopyBound = 1000;
inline constexpr unsigned kPasteBound = 2000;
// A copy that comes after its bound and after the user's clipboard was put back is undone
// when it comes within this time.
inline constexpr unsigned kUndoLateCopy = 3000;
}  // namespace capture_wait

inline constexpr std::string_view kNotPastedText = "No se pudo pegar: el programa no pidió el texto";

// What the field capture hands the write flow: the field's text exactly as copied (never
// blank) and the clipboard from before the capture. The write flow passes
// `previous_clipboard` to the paste, or to restore_clipboard when it fails before the paste.
struct FieldCapture {
  std::string field_text;
  SavedClipboard previous_clipboard;
};

// Control held down around one click of the character's key. The first failing step ends
// the chord with the simulator's text; a Control left down is released when the simulator
// is discarded.
Status send_ctrl_chord(KeyboardSimulator& keyboard, char32_t character);

// Puts the saved clipboard back; with nothing saved, leaves the clipboard without an owner.
// Failures are ignored: the caller's outcome does not change.
void restore_clipboard(Clipboard& clipboard, const SavedClipboard& saved);

Result<std::string> capture_selection(KeyboardFactory& keys, Clipboard& clipboard, Sleeper& sleeper);
Result<FieldCapture> capture_field(KeyboardFactory& keys, Clipboard& clipboard, Sleeper& sleeper);
// The selection where it is PRIMARY alone (flows/focus_rules.h): no key is sent and the
// clipboard is not touched; blank or nothing is kNoSelectionText.
Result<std::string> capture_primary_selection(Clipboard& clipboard);
// Owns `previous`: put back once the focused program has taken the text (or did not within
// the bound, which fails with kNotPastedText), and on every failure path too.
Status paste_text(KeyboardFactory& keys, Clipboard& clipboard, Sleeper& sleeper, std::string text,
                  SavedClipboard previous);

// The blocking jobs: each runs its routine on the application's blocking pool with the
// application's services and gives the routine's result, or the runtime's failure text
// when the job could not deliver one.
Result<std::string> capture_selection_task(App& app);
Result<std::string> capture_primary_selection_task(App& app);
Result<FieldCapture> capture_field_task(App& app);
Status paste_text_task(App& app, std::string text, SavedClipboard previous);

}  // namespace nim
