#pragma once
// A stub server started as a child process that prints the port it listens on as the
// first line of its output; ended when destroyed.

#include <sys/types.h>

#include <string>
#include <vector>

namespace nim::testing_support {

class StubProcess {
 public:
  // Starts argv (looked up on PATH) and waits up to 10 s for the port line; port() is 0 when
  // it did not come.
  explicit StubProcess(std::vector<std::string> argv);
  ~StubProcess();
  StubProcess(const StubProcess&) = delete;
  StubProcess& operator=(const StubProcess&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace nim::testing_support
