#pragma once
// Programs in which the capture's keys would do harm: terminals, where Ctrl+C interrupts the
// running job and Ctrl+A/Ctrl+V are the shell's line editing, and programs whose Ctrl+C and
// Ctrl+A are prefix or movement keys (Emacs, Tk). There no key is sent: the read hotkey
// takes the PRIMARY selection, which these programs set, and the write hotkey refuses.

#include <chrono>
#include <string_view>

#include "common/result.h"

#include "shell/focus.h"

namespace nim {

inline constexpr std::string_view kNoRewritableFieldText =
    "Este programa no tiene un campo de texto que se pueda reescribir";
inline constexpr std::string_view kNoFocusedFieldText = "No hay un campo de texto con el foco";

// Whether the focused top-level belongs to such a program, by its WM_CLASS (either part,
// letter case ignored).
bool chords_mean_other_things(const FocusedWindow& window);

class App;

// The focused top-level is such a program; false when the focus cannot be told.
bool focused_program_keeps_chords(App& app);

// Whether the write hotkey may send its keys into `focused` (the focused top-level as the
// focus service told it): fails with kNoRewritableFieldText in such a program, and with
// kNoFocusedFieldText where the accessibility bus says that the focused object is not
// editable text. Where the focus or the bus does not answer (within kAccessibilityBound) the
// keys go out as they always did.
inline constexpr std::chrono::milliseconds kAccessibilityBound{50};
Status check_rewritable_focus(App& app, const Result<FocusedWindow>& focused);

}  // namespace nim
