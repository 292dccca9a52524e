#pragma once
// The shell with its real windows and web views running inside a test process, its loop on
// a thread of its own.

namespace nim::linux_backend {
class GtkShell;
}

namespace nim::testing_support {

// Runs shell.build_and_run on a thread of its own. Once the tests have run, its loop is ended
// and waited for: its tasks' threads are joined and its web views make no more requests
// before the process's statics go. The shell must live until then.
void run_shell_on_thread(linux_backend::GtkShell& shell);

}  // namespace nim::testing_support
