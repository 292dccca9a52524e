#pragma once
// Desktop notifications.

#include <string>

namespace nim {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows a notification with a plain-text title and body. Never blocks and reports
  // nothing: a notification that cannot be shown is dropped.
  virtual void show(std::string title, std::string body) = 0;
};

}  // namespace nim
