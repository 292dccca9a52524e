#pragma once
// The start-with-the-session switch: the Run value on Windows, an XDG autostart entry on Linux.

#include "common/result.h"

namespace nim {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual bool get() = 0;               // never fails
  virtual Status set(bool enabled) = 0;  // failure: the system error text
};

}  // namespace nim
