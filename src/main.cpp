// The process entry: hands over to the shell's start-up at once.
#include <vector>

#include "app/run.h"
#include "platform/linux/gtk_shell.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  nim::linux_backend::GtkShell shell(std::move(args));
  return nim::run(shell);
}
