#pragma once
// The two hotkey flows: the read flow shows the translation of the selection in the
// tooltip; the write flow rewrites the focused field in place. Both run as tasks of the
// task runner, their clipboard and keystroke work as blocking jobs that the task awaits.

#include <string_view>

#include "common/result.h"
#include "hotkeys/hotkeys.h"

namespace nim {

class App;

// The two tasks that start_read_flow and start_write_flow (hotkeys/hotkeys.h) spawn, one
// per accepted press, on a worker thread of the task runner. Each clears BUSY when it ends,
// on every path of its own, through ClearBusyOnExit. If a task throws, the spawn wrapper
// clears BUSY instead; it does not clear it after a normal return, because by then a new
// press may already have set it for the next task.

// The read task: capture the selection, translate it with the web endpoint and show it,
// untrimmed, in the tooltip beside the pointer position of the press; a failure is shown
// in error style beside the pointer position of the moment it happened, or dropped when
// the pointer cannot be read. Clears BUSY last.
void read_flow(App& app);

inline constexpr std::string_view kFocusMovedText = "El foco cambió de ventana; no se pegó el texto";

// The write steps: "busy" statuses, capture the field, rewrite it with Gemini, paste the
// trimmed result, "ready". The paste goes only to the window that had the focus when the
// capture began, if it still has it and still exists; otherwise the flow fails with
// kFocusMovedText. A failure between the capture and the paste puts the user's earlier
// clipboard text back (or clears the field's text off it when there was none).
Status write_flow(App& app);

// The write task: runs write_flow; a failure becomes an "error" status followed by the
// settings window coming up. Clears BUSY last.
void write_task(App& app);

// Clears BUSY when a task ends, after its last call, also when that call throws.
struct ClearBusyOnExit {
  ClearBusyOnExit() = default;
  ClearBusyOnExit(const ClearBusyOnExit&) = delete;
  ClearBusyOnExit& operator=(const ClearBusyOnExit&) = delete;
  ~ClearBusyOnExit() { BUSY.store(false); }
};

}  // namespace nim
