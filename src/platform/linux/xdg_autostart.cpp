// Autostart on Linux: the XDG autostart entry of the program, under the user's config home.
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "app/xdg_autostart_entry.h"
#include "common/files.h"
#include "platform/linux/backends.h"

namespace nim::linux_backend {
namespace {

std::optional<std::string> entry_path() {
  return xdg_autostart_entry_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Ours is a few lines; the bound only keeps a stray huge file from being read whole.
constexpr std::size_t kMaxEntryBytes = 1 << 20;

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(Result<std::string> program_path) : program_path_(std::move(program_path)) {}

  // Present when the entry is a file that can be read. Something else in its place (a FIFO
  // would hold the read until a writer came) is no entry a session would run.
  bool get() override {
    const auto path = entry_path();
    return path && read_regular_file(*path, kMaxEntryBytes).ok();
  }

  Status set(bool enabled) override {
    const auto path = entry_path();
    if (!path) return err("no config dir");
    if (enabled) {
      if (!program_path_) return err(std::string(kNoProgramPath));
      Result<std::string> text = xdg_autostart_entry(*program_path_);
      if (!text) return std::move(text).take_error();
      if (Status made = create_directories(parent_of(*path)); !made) return made;
      return replace_file(*path, *text);
    }
    // An entry that is not there is the wanted state; any other failure is reported,
    // since the program would still start with the session.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return err(system_error_text(errno));
    return ok();
  }

 private:
  Result<std::string> program_path_;
};

}  // namespace

std::unique_ptr<Autostart> make_xdg_autostart(Result<std::string> program_path) {
  return std::make_unique<XdgAutostart>(std::move(program_path));
}

}  // namespace nim::linux_backend
