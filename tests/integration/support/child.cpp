#include "integration/support/child.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace nim::testing_support {

pid_t spawn_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  ChildIo io) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // Dies with the test, also when the test is killed and no destructor runs.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int fds[3] = {io.in, io.out, io.err};
    for (int target = 0; target < 3; ++target)
      if (fds[target] >= 0 && fds[target] != target) ::dup2(fds[target], target);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid > 0) ::setpgid(pid, pid);  // also here, so the group exists before either side goes on
  return pid;
}

int end_child_group(pid_t pid, int grace_ms, bool leader_reaped) {
  if (pid <= 0) return -1;
  int status = -1;
  ::kill(-pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  while (!leader_reaped && std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      leader_reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Whatever the leader left behind goes too.
  ::kill(-pid, SIGKILL);
  if (!leader_reaped) ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace nim::testing_support
