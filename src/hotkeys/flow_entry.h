#pragma once
// The two hotkey tasks that start_read_flow and start_write_flow spawn, one per accepted
// press, on a worker thread of the task runner.
//
// Each task clears BUSY (hotkeys/hotkeys.h) when it ends, on every path of its own. If a
// task throws, the spawn wrapper clears BUSY instead; it does not clear it after a normal
// return, because by then a new press may already have set it for the next task.

namespace nim {

class App;

void read_flow(App& app);   // the read hotkey: translate the selection into the tooltip
void write_task(App& app);  // the write hotkey: rewrite the focused field in place

}  // namespace nim
