#include "common/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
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

namespace {

// Reads `fd` to its end, at most `max_bytes` + 1 bytes (so that a longer file is seen).
Result<std::string> read_all(int fd, std::size_t max_bytes) {
  std::string data;
  char buf[8192];
  while (data.size() <= max_bytes) {
    const std::size_t want = std::min(sizeof buf, max_bytes - data.size() + 1);
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(system_error_text(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(system_error_text(errno));
  Result<std::string> data = read_all(fd, std::string().max_size() - 1);
  ::close(fd);
  return data;
}

Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes) {
  // Checked before the open as well: opening a device may already do something.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(system_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err("not a regular file");
  // O_NONBLOCK: should a FIFO have taken the file's place since, the open does not wait
  // for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return err(system_error_text(errno));
  Result<std::string> data = err("not a regular file");
  if (::fstat(fd, &st) != 0) {
    data = err(system_error_text(errno));
  } else if (S_ISREG(st.st_mode)) {
    data = static_cast<std::uintmax_t>(st.st_size) > max_bytes ? err(system_error_text(EFBIG)) : read_all(fd, max_bytes);
    if (data && data->size() > max_bytes) data = err(system_error_text(EFBIG));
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

Status create_private_directory(const std::string& path) {
  if (Status made = create_directories(path); !made) return made;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ok();  // a link to a folder: not ours to change
  Status narrowed = ok();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    narrowed = err(system_error_text(errno));
  } else if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    narrowed = err(system_error_text(errno));
  }
  ::close(fd);
  return narrowed;
}

Status replace_file(const std::string& path, const std::string& data) {
  // A regular file that we may not write stays as it is: its own rights decide, not the
  // folder's, so a read-only settings.json keeps failing like a plain write would. Anything
  // else in its place (a link, a FIFO) is never opened; the rename replaces it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
    return err(system_error_text(errno));

  // mkostemp creates the file with O_EXCL (so never through a link planted there) under a
  // name nobody can guess, mode 0600.
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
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
