#pragma once
// How the shell's process ends: "exit" ends the event loop with a code; "restart" starts
// the program again with the same arguments, once this process has let go of its
// services (its hotkeys and the clipboard), so the new copy finds them free.

#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace nim::linux_backend {

class ProcessEnd {
 public:
  // Runs the event loop until end(); not at all when end() came first. Main loop only.
  void run_loop();
  // Asks the loop to end with `code`. Main loop only.
  void end(int code);
  // Whether the process is on its way out. Main loop only.
  bool ending() const { return ending_; }

  // From any thread. Fails, and this process runs on, when the program file cannot be
  // started. With the loop running, the loop ends and the new process is started by
  // finish(). With none, the new process is started now, `end_services` lets go of the
  // services and this process ends with code 0.
  Status restart(const std::vector<std::string>& args, const std::function<bool()>& end_services);

  // Once the loop has ended and `end_services` has run (`clean`: every task ended): starts
  // the new process of a restart; when a task still runs, ends the process at once around
  // it. Gives the exit code.
  int finish(bool clean);

 private:
  // Main loop only.
  int exit_code_ = 0;
  bool loop_running_ = false;
  bool ending_ = false;
  bool restart_pending_ = false;
  std::string restart_program_;
  std::vector<std::string> restart_args_;
};

}  // namespace nim::linux_backend
