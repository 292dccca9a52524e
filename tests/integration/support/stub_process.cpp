/*
 * Starts a stub server as the leader of its own process group, reads the first line of its output
 * through a pipe to learn the port, and ends the group on destruction.
 */
#include "integration/support/stub_process.h"

#include "integration/support/child.h"

#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace nim::testing_support {

StubProcess::StubProcess(std::vector<std::string> args) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd program; the dup2 in spawn_child gives it a
  // standard output without that flag.
  if (args.empty() || pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = spawn_child(args, {}, {.out = out[1]});
  // With the parent's write end closed, read returns 0 once the child's output closes, which ends
  // the loop before the deadline.
  close(out[1]);
  if (pid_ <= 0) {
    pid_ = -1;
    close(out[0]);
    return;
  }
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // atoi takes the leading digits: "43117\n" gives 43117, and no line gives 0.
  port_ = std::atoi(line.c_str());
}

StubProcess::~StubProcess() { end_child_group(pid_, 2000); }

}  // namespace nim::testing_support
