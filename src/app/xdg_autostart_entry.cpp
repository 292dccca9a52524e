/*
 * Builds the per-user XDG autostart entry: its path from the config-home variables, and its text,
 * with the program path written as one quoted and escaped Exec argument followed by --hidden.
 */
#include "app/xdg_autostart_entry.h"

#include "common/text.h"

namespace nim {

std::optional<std::string> xdg_autostart_entry_path(const char* xdg_config_home, const char* home) {
  std::string config;
  if (xdg_config_home && xdg_config_home[0] == '/')
    config = xdg_config_home;
  else if (home && home[0] == '/')
    config = std::string(home) + "/.config";
  else
    return std::nullopt;
  while (config.size() > 1 && config.back() == '/') config.pop_back();
  // A config home of "/" becomes empty, so the path starts "/autostart/" and not "//autostart/".
  if (config == "/") config.clear();
  return config + "/autostart/app.nimbrel.desktop";
}

std::string desktop_exec_argument(std::string_view arg) {
  // Readers undo these layers in the opposite order: string escapes, then quoting, then
  // field codes ("%%" is a literal "%").
  std::string quoted = "\"";
  for (const char c : arg) {
    // Example: a$b%c becomes "a\$b%%c" here, and the string-escape pass below then doubles the
    // backslash, giving "a\\$b%%c".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';

  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

Result<std::string> xdg_autostart_entry(std::string_view program_path) {
  if (program_path.empty() || program_path.front() != '/') return err(std::string(kNoProgramPath));
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Nimbrel\n"
         "Exec=" + desktop_exec_argument(utf8_lossy(program_path)) + " --hidden\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace nim
