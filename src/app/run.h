#pragma once

#include "shell/shell.h"

namespace nim {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Assembles the shell in its fixed order, builds the application context on a start-up
// thread with an 8 MiB stack, then runs the event loop. Gives the process exit code; the
// fatal stops print their message to standard error and give kFatalExit.
int run(ShellBuilder& builder);

}  // namespace nim
