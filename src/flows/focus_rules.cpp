#include "flows/focus_rules.h"

#include <algorithm>
#include <array>
#include <string>

#include "shell/app.h"

namespace nim {
namespace {

// WM_CLASS names, lower case. VTE terminals name themselves after the program; a few
// programs set only one of the two parts to something their own.
constexpr std::array<std::string_view, 38> kOwnChordPrograms{{
    // terminals
    "xterm", "uxterm", "urxvt", "rxvt", "urxvt-unicode", "aterm", "eterm", "mlterm", "kterm",
    "gnome-terminal", "gnome-terminal-server", "xfce4-terminal", "lxterminal", "mate-terminal", "tilix",
    "terminator", "guake", "tilda", "sakura", "roxterm", "terminology", "kgx", "org.gnome.console",
    "konsole", "yakuake", "qterminal", "kitty", "alacritty", "org.wezfurlong.wezterm", "st",
    "st-256color", "foot", "cool-retro-term", "deepin-terminal",
    // editors whose Ctrl+C is a prefix key and Ctrl+A a movement
    "emacs", "xemacs",
    // Tk: Ctrl+A goes to the line's start
    "tk", "wish",
}};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool listed(std::string_view name) {
  if (name.empty()) return false;
  const std::string l = lower(name);
  return std::find(kOwnChordPrograms.begin(), kOwnChordPrograms.end(), l) != kOwnChordPrograms.end();
}

}  // namespace

bool chords_mean_other_things(const FocusedWindow& window) {
  return listed(window.class_name) || listed(window.instance);
}

bool focused_program_keeps_chords(App& app) {
  Result<FocusedWindow> focused = app.focus().focused_window();
  return focused && chords_mean_other_things(*focused);
}

Status check_rewritable_focus(App& app, const Result<FocusedWindow>& focused) {
  if (!focused) return ok();
  if (chords_mean_other_things(*focused)) return err(std::string(kNoRewritableFieldText));
  if (app.accessibility().focused_object(focused->pid, kAccessibilityBound) == FocusedObject::Other)
    return err(std::string(kNoFocusedFieldText));
  return ok();
}

}  // namespace nim
