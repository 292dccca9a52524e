/*
 * Finds the running program's file, starts processes, and replaces the program file with a
 * package. make_program_updater takes the cached path, builds a ProgramFileInstaller for it, and
 * hands that installer to an Updater. Both are returned together in ProgramUpdater.
 */
#include "platform/linux/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <glib.h>

#include "common/files.h"
#include "config/app_config.h"
#include "platform/linux/gobject_ptr.h"

namespace nim::linux_backend {
namespace {

Result<std::string> read_self_exe() {
  std::string buf(PATH_MAX, '\0');
  // readlink writes no terminator and truncates silently, so a result that fills the whole buffer
  // is treated as too long.
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return err(system_error_text(errno));
  if (static_cast<std::size_t>(n) == buf.size()) return err(system_error_text(ENAMETOOLONG));
  buf.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // For example, "/opt/app/prog (deleted)" becomes "/opt/app/prog"; a path made only of the suffix
  // is kept as is.
  if (buf.size() > kDeleted.size() && buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    buf.resize(buf.size() - kDeleted.size());
  return buf;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(system_error_text(errno));
    }
    // write may accept only part of the data; the loop resumes with the rest, and EINTR retries.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

class ProgramFileInstaller final : public PackageInstaller {
 public:
  explicit ProgramFileInstaller(std::string target) : target_(std::move(target)) {}

  Status install(std::string_view package) override {
    const auto slash = target_.rfind('/');
    // For example, "/usr/bin/prog" gives dir "/usr/bin", name "prog" and temp
    // "/usr/bin/.prog.update-XXXXXX"; "/prog" gives "/", and a bare "prog" gives ".".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target_.substr(0, slash));
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::string temp = dir + "/." + name + ".update-XXXXXX";

    // mkostemp fills in XXXXXX in place and creates the file exclusively. The same directory keeps
    // the rename on one filesystem.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(errno);
    Status written = fchmod(fd, 0755) == 0 ? write_all(fd, package) : err(system_error_text(errno));
    // Each step runs only after the previous one succeeded, so the first error is kept; the
    // descriptor is closed either way.
    if (written && fsync(fd) != 0) written = err(system_error_text(errno));
    if (::close(fd) != 0 && written) written = err(system_error_text(errno));
    if (written && std::rename(temp.c_str(), target_.c_str()) != 0) written = err(system_error_text(errno));
    if (!written) {
      ::unlink(temp.c_str());
      return err("No se pudo instalar la actualización: " + written.error());
    }
    // Make the rename itself durable; a failure here does not undo the install.
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      fsync(dfd);
      ::close(dfd);
    }
    return ok();
  }

 private:
  static Status fail(int code) { return err("No se pudo instalar la actualización: " + system_error_text(code)); }

  std::string target_;
};

}  // namespace

Result<std::string> running_program_path() {
  // A function-local static, initialised once and thread-safely; a failure is cached too.
  static const Result<std::string> path = read_self_exe();
  return path;
}

Status spawn_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an intermediate
  // child, so the new process is adopted by init and outlives this one.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    return restart_failure(take_error_message(error, "error desconocido"));
  }
  return ok();
}

std::unique_ptr<PackageInstaller> make_program_file_installer(std::string target) {
  return std::make_unique<ProgramFileInstaller>(std::move(target));
}

Result<ProgramUpdater> make_program_updater(HttpClientFactory& http) {
  auto path = running_program_path();
  if (!path) return std::move(path).take_error();
  auto options = updater_options_from_config(app_config());
  if (!options) return std::move(options).take_error();
  ProgramUpdater out;
  out.installer = make_program_file_installer(*path);
  out.updater = std::make_unique<Updater>(http, *out.installer, std::move(*options));
  return out;
}

}  // namespace nim::linux_backend
