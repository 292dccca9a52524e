// Stand-ins for the read and write tasks until the flows exist: each does nothing but
// clear BUSY, so that a press is accepted again. Delete this file when the flows land.
#include "hotkeys/flow_entry.h"
#include "hotkeys/hotkeys.h"

namespace nim {

void read_flow(App&) { BUSY.store(false); }
void write_task(App&) { BUSY.store(false); }

}  // namespace nim
