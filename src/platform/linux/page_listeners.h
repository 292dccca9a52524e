#pragma once
// Which window's page listens to which event, as the pages told through "event.listen" and
// "event.unlisten", and the script that delivers an event to a page. Main loop only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"

namespace nim::linux_backend {

inline constexpr const char* kBadEventName =
    "only alphanumeric, '-', '/', ':' and '_' are permitted in event names";

// Whether `name` is a non-empty run of alphanumerics, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

// What delivers one event to a page's listeners: this function body, the same for every
// event, called with `m`, the JSON text of emit_message. A script text of its own per
// event would leave one more compiled program in the page's code cache each time.
inline constexpr const char* kEmitFunctionBody = "if (window.__nimbrel) window.__nimbrel._emit(JSON.parse(m));";
std::string emit_message(std::string_view event, const Json& payload);

class PageListeners {
 public:
  struct Listener {
    std::string label;
    std::string event;
    std::uint32_t id = 0;
  };

  // A new subscription of the page of `label`; gives its id.
  std::uint32_t add(std::string label, std::string event);
  void remove(std::string_view label, std::string_view event, std::uint32_t id);
  // The page of `label` is gone or replaced: its subscriptions go with it.
  void forget(std::string_view label);
  // Whether the page of `label` holds a subscription (its program has started).
  bool listens(std::string_view label) const;

 private:
  std::vector<Listener> listeners_;
  std::uint32_t next_id_ = 0;
};

}  // namespace nim::linux_backend
