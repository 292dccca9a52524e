#include "common/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nim {

std::string system_error_text(int code) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string text = c_locale ? strerror_l(code, c_locale) : std::strerror(code);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\t'))
    text.pop_back();
  return text + " (os error " + std::to_string(code) + ")";
}

Status create_directories(const std::string& path) {
  if (path.empty()) return err(system_error_text(ENOENT));
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return err(system_error_text(errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(system_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return err(system_error_text(ENOTDIR));
  return ok();
}

Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(system_error_text(errno));
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return err(system_error_text(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

namespace {

Status write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(system_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

}  // namespace

Status replace_file(const std::string& path, const std::string& data) {
  // An existing file that we may not write stays as it is: its own write check decides,
  // not the folder's, so a read-only settings.json keeps failing like a plain write would.
  if (::access(path.c_str(), F_OK) == 0) {
    const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) return err(system_error_text(errno));
    ::close(probe);
  }

  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return err(system_error_text(errno));
  Status written = write_all(fd, data);
  if (written && ::fsync(fd) != 0) written = err(system_error_text(errno));
  if (::close(fd) != 0 && written) written = err(system_error_text(errno));
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = err(system_error_text(errno));
  if (!written) ::unlink(tmp.c_str());
  return written;
}

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace nim
