#include "platform/linux/process_end.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/files.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/process.h"

namespace nim::linux_backend {

void ProcessEnd::run_loop() {
  if (ending_) return;
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
}

void ProcessEnd::end(int code) {
  exit_code_ = code;
  ending_ = true;
  if (loop_running_) gtk_main_quit();
}

Status ProcessEnd::restart(const std::vector<std::string>& args, const std::function<bool()>& end_services) {
  // running_program_path stays right once an update has been renamed over the program file
  // (/proc/self/exe then names the deleted old file). When there is no program to start,
  // this process keeps running.
  Result<std::string> self = running_program_path();
  if (!self) return restart_failure(self.error());
  if (::access(self->c_str(), X_OK) != 0) return restart_failure(system_error_text(errno));
  bool deferred = false;
  Status asked = run_on_main([&] {
    restart_program_ = *self;
    restart_args_.assign(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (!loop_running_) return;
    restart_pending_ = true;
    deferred = true;
    end(0);
  });
  if (!asked || deferred) return asked;
  // No loop to leave: the new process is started now and this one ends.
  if (Status spawned = spawn_program(restart_program_, restart_args_); !spawned) return spawned;
  (void)end_services();
  std::fflush(nullptr);
  std::_Exit(0);
}

int ProcessEnd::finish(bool clean) {
  if (restart_pending_) {
    if (Status spawned = spawn_program(restart_program_, restart_args_); !spawned)
      std::fprintf(stderr, "nimbrel: %s\n", spawned.error().c_str());
  }
  if (!clean) {
    // A task that does not end still uses the services: the process ends around it.
    std::fprintf(stderr, "nimbrel: a task was still running at the end; it is not waited for\n");
    std::fflush(stderr);
    std::_Exit(exit_code_);
  }
  return exit_code_;
}

}  // namespace nim::linux_backend
