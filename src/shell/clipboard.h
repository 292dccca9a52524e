#pragma once
// Clipboard text access and the blocking sleeps of the capture routines.

#include <string>

#include "common/result.h"

namespace nim {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Result<std::string> read_text() = 0;
  // The clipboard is emptied and holds exactly this text.
  virtual Status write_text(const std::string& text) = 0;
  // The clipboard holds nothing of ours any more.
  virtual Status clear() = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_ms(unsigned ms) = 0;
};

}  // namespace nim
