#pragma once
// Children of a test: each one leads a process group of its own, so that what it starts (the
// web process of the program, a restarted copy) ends with it, and it dies with the test even
// when the test itself is killed.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace nim::testing_support {

// Descriptors for the child's standard input, output and error; -1 keeps the test's own.
struct ChildIo {
  int in = -1, out = -1, err = -1;
};

// Forks and execs argv[0] (looked up on PATH when it has no '/'), with env added to the
// environment. -1 when it could not be started.
pid_t spawn_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                  ChildIo io = {});

// Ends the group that `pid` leads: SIGTERM, then SIGKILL for whatever is left after `grace_ms`,
// and reaps the leader unless it was reaped already. Gives the leader's exit status as
// waitpid reports it, or -1 when it was reaped before.
int end_child_group(pid_t pid, int grace_ms, bool leader_reaped = false);

}  // namespace nim::testing_support
