/*
 * Wires the program's handlers into the shell builder, then builds the application context on a
 * thread of its own with a large stack. Finally it hands that context to the builder, which runs
 * the event loop.
 */
#include "app/run.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "app/commands.h"
#include "app/handlers.h"
#include "common/thread.h"
#include "shell/context.h"

namespace nim {
namespace {

int fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return kFatalExit;
}

}  // namespace

int run(ShellBuilder& builder) {
  builder.register_link_opener(true);
  builder.register_updater();
  builder.register_process_control();
  builder.register_notifications();
  builder.register_global_shortcut(on_shortcut);
  builder.set_command_dispatcher(dispatch_command);
  builder.set_setup_hook(setup_app);
  builder.add_window_event_handler(on_window_event);
  builder.set_page_start_calls({std::string(kPageStartCall)});

  std::optional<AppContext> context;
  bool context_failed = false;
  // An exception cannot leave the thread, so it is caught there and turned into a flag. Both
  // locals are read only after the call has returned.
  Status started = run_on_thread_with_stack("nim-context", kContextThreadStack, [&] {
    try {
      context.emplace(build_app_context());
    } catch (...) {
      context_failed = true;
    }
  });
  if (!started) return fatal("unable to create thread with 8MiB stack: " + started.error());
  if (context_failed || !context) return fatal("failed to build the application context");

  Result<int> code = builder.build_and_run(std::move(*context));
  if (!code) return fatal("error while running nimbrel application: " + code.error());
  return *code;
}

}  // namespace nim
