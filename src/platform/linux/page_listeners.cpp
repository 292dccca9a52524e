/*
 * A flat list of (label, event, id) subscriptions, plus the name check and emit payload used when
 * pages subscribe and are notified.
 */
#include "platform/linux/page_listeners.h"

#include <utility>

namespace nim::linux_backend {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

std::string emit_message(std::string_view event, const Json& payload) {
  return to_json_text(Json{{"event", std::string(event)}, {"payload", payload}});
}

std::uint32_t PageListeners::add(std::string label, std::string event) {
  // One counter serves every label and event and starts at 1, so 0 is never handed out.
  const std::uint32_t id = ++next_id_;
  listeners_.push_back({std::move(label), std::move(event), id});
  return id;
}

void PageListeners::remove(std::string_view label, std::string_view event, std::uint32_t id) {
  // All three fields must match, so an id sent with another event or from another page removes
  // nothing.
  std::erase_if(listeners_, [&](const Listener& l) { return l.label == label && l.event == event && l.id == id; });
}

bool PageListeners::listens(std::string_view label) const {
  for (const Listener& l : listeners_)
    if (l.label == label) return true;
  return false;
}

void PageListeners::forget(std::string_view label) {
  std::erase_if(listeners_, [&](const Listener& l) { return l.label == label; });
}

}  // namespace nim::linux_backend
