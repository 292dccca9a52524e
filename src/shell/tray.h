#pragma once
// Tray icon and menu.

#include <cstdint>
#include <functional>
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

// A choice in the tray menu: the id of the item.
struct TrayMenuEvent {
  std::string id;
};

// Something that happened to the tray icon. The position is where the pointer was, as far
// as the desktop tells it.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  enum class Button { Left, Right, Middle } button = Button::Left;
  enum class State { Down, Up } state = State::Up;
  std::string id;  // the icon's id
  double x = 0, y = 0;
};

struct TrayIconSpec {
  std::string id;
  std::string title;  // the program's name, where the desktop lists tray items by name
  RgbaImage icon;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = false;
  // Called on the event loop for every menu choice and every icon event of this icon.
  std::function<void(const TrayMenuEvent&)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual Result<MenuItem> create_menu_item(const std::string& id, const std::string& label, bool enabled,
                                            const std::string& accelerator) = 0;
  virtual Result<Menu> create_menu(std::vector<MenuItem> items) = 0;
  // Puts the icon up; it stays until the process ends. Call on the event loop.
  virtual Status build_tray_icon(const TrayIconSpec& spec) = 0;
};

}  // namespace nim
