#pragma once
// The two hotkey flows: the read flow shows the translation of the selection in the
// tooltip; the write flow rewrites the focused field in place. Both run as tasks of the
// task runner, their clipboard and keystroke work as blocking jobs that the task awaits.

#include "common/result.h"
#include "hotkeys/flow_entry.h"

namespace nim {

class App;

// The read task (declared in hotkeys/flow_entry.h): capture the selection, translate it
// with the web endpoint and show it, untrimmed, in the tooltip beside the pointer position
// of the press; a failure is shown in error style beside the pointer position of the
// moment it happened, or dropped when the pointer cannot be read. Clears BUSY last.
//   void read_flow(App& app);

// The write steps: "busy" statuses, capture the field, rewrite it with Gemini, paste the
// trimmed result, "ready". A failure between the capture and the paste puts the user's
// earlier clipboard text back (or clears the field's text off it when there was none).
Status write_flow(App& app);

// The write task (declared in hotkeys/flow_entry.h): runs write_flow; a failure becomes an
// "error" status followed by the settings window coming up. Clears BUSY last.
//   void write_task(App& app);

}  // namespace nim
