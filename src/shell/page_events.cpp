#include "shell/page_events.h"

#include <optional>

#include "shell/app.h"

namespace nim {

Status PageEvents::send(App& app, std::string_view label, std::string_view event, const Json& payload,
                        std::function<void()> then) {
  Key key{std::string(label), std::string(event)};
  {
    std::lock_guard lock(mutex_);
    auto it = state_.find(key);
    if (it == state_.end() || it->second != State::Listening) {
      // While the kept event is being delivered, a newer one waits its turn here too.
      kept_[std::move(key)] = Kept{payload, std::move(then)};
      return ok();
    }
  }
  Status sent = app.emit_to(label, event, payload);
  if (then) then();
  return sent;
}

Status PageEvents::send_lasting(App& app, std::string_view label, std::string_view event, const Json& payload) {
  {
    std::lock_guard lock(mutex_);
    lasting_[Key{std::string(label), std::string(event)}] = payload;
  }
  return send(app, label, event, payload);
}

void PageEvents::listened(App& app, std::string_view label, std::string_view event) {
  Key key{std::string(label), std::string(event)};
  {
    std::lock_guard lock(mutex_);
    State& state = state_[key];
    if (state != State::Waiting) return;  // a further subscription of a page that listens
    state = State::Delivering;
  }
  // Whatever arrives while one is delivered is delivered after it; only then do later
  // events go out directly, so none overtakes a kept one.
  while (true) {
    std::optional<Kept> next;
    {
      std::lock_guard lock(mutex_);
      auto it = kept_.find(key);
      if (it == kept_.end()) {
        state_[key] = State::Listening;
        return;
      }
      next = std::move(it->second);
      kept_.erase(it);
    }
    (void)app.emit_to(label, event, next->payload);
    if (next->then) next->then();
  }
}

void PageEvents::page_replaced(std::string_view label) {
  std::lock_guard lock(mutex_);
  std::erase_if(state_, [&](const auto& entry) { return entry.first.first == label; });
  // A newer one kept meanwhile stays in its place.
  for (const auto& [key, payload] : lasting_)
    if (key.first == label) kept_.try_emplace(key, Kept{payload, {}});
}

}  // namespace nim
