#pragma once
// The XDG autostart entry that starts the program hidden with the desktop session.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace nim {

// <config home>/autostart/app.nimbrel.desktop, where the config home is $XDG_CONFIG_HOME
// when it is an absolute path, else $HOME/.config ($HOME absolute); none without either. Null pointers
// stand for unset variables.
std::optional<std::string> xdg_autostart_entry_path(const char* xdg_config_home, const char* home);

// One argument of an Exec key, written so that a reader gets it back unchanged: quoted,
// with the quoting escapes, "%" doubled, then the escapes of a string value.
std::string desktop_exec_argument(std::string_view arg);

// The desktop entry that runs the program at `program_path` with "--hidden". A path that
// is not valid UTF-8 gets U+FFFD for its invalid bytes, since the file must be UTF-8.
// Without a full path (the program's own path could not be read) there is no entry to
// write: the failure is kNoProgramPath.
Result<std::string> xdg_autostart_entry(std::string_view program_path);

inline constexpr std::string_view kNoProgramPath = "No se pudo obtener la ruta del programa";

}  // namespace nim
