#pragma once
// A shell whose main loop runs on a thread of its own for the rest of the test process.

#include "platform/linux/gtk_shell.h"

namespace nim::testing_support {

// Runs `shell->build_and_run` on a new thread. After the last test the loop is asked to end
// and its thread is waited for (with a bound): a loop left running while the process exits
// races the teardown of GTK, WebKit and the C++ runtime, and the process can crash after
// every test has passed. The shell must live until the process ends.
void run_shell_on_own_thread(linux_backend::GtkShell* shell);

}  // namespace nim::testing_support
