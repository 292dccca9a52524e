#pragma once
// The program's own process and file on Linux: its path, starting it again, and installing
// an update over the program file.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/updater.h"

namespace nim::linux_backend {

// The program file's path from /proc/self/exe, read once and kept. Once an update has been
// renamed over the file the link reads "<path> (deleted)"; the suffix is dropped.
Result<std::string> running_program_path();

// A restart that could not start the program: "No se pudo reiniciar: " and the reason.
inline Error restart_failure(std::string_view reason) { return err("No se pudo reiniciar: " + std::string(reason)); }

// Starts `program` with `args` after it (no shell, no path search). The new process is
// not a child that this one has to wait for, and inherits no descriptor beyond 0-2.
Status spawn_program(const std::string& program, const std::vector<std::string>& args);

// Installs a package by writing it beside `target` (same folder, a temporary name, mode
// 0755), syncing it and renaming it over `target`. On any failure the temporary file is
// removed and `target` is left as it was.
std::unique_ptr<PackageInstaller> make_program_file_installer(std::string target);

// The updater of the running program: the built-in endpoint, version and public key,
// installing over the program file. `http` must outlive it.
struct ProgramUpdater {
  std::unique_ptr<PackageInstaller> installer;
  std::unique_ptr<Updater> updater;
};
Result<ProgramUpdater> make_program_updater(HttpClientFactory& http);

}  // namespace nim::linux_backend
