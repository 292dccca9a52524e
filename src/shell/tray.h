#pragma once
// Tray icon and menu.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "shell/image.h"

namespace nim {

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  std::string accelerator;  // empty: none
};

struct Menu {
  std::vector<MenuItem> items;
};

struct TrayIconSpec {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = false;
};

struct TrayMenuEvent {
  std::string id;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  enum class Button { Left, Right, Middle } button = Button::Left;
  enum class State { Down, Up } state = State::Up;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual Result<MenuItem> create_menu_item(const std::string& id, const std::string& label, bool enabled,
                                            const std::string& accelerator) = 0;
  virtual Result<Menu> create_menu(std::vector<MenuItem> items) = 0;
  // The icon stays until the process ends. Menu choices go to on_tray_menu, icon events
  // to on_tray_icon.
  virtual Status build_tray_icon(const TrayIconSpec& spec) = 0;
};

}  // namespace nim
