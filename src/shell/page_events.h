#pragma once
// Events to the pages, held back for a page that does not listen yet. A page subscribes
// some time after its window exists (its document and script have to load first); an event
// sent to it before then would be lost. So, for each page and event name, the last event
// sent before the page listened is kept and delivered when it subscribes, followed by the
// work that was waiting for it (showing the tooltip once its page has the text).
//
// Thread-safe. Deliveries go through App::emit_to outside the lock, and the events of one
// page and name reach it in the order sent when every sender's emit_to runs on one event
// loop, as the shell's does.

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_text.h"
#include "common/result.h"

namespace nim {

class App;

class PageEvents {
 public:
  // Sends `event` to the page of window `label` when that page listens to it, then runs
  // `then`. Otherwise keeps both, in place of what was kept before for this page and
  // name, until the page listens. Gives emit_to's answer, or ok when kept.
  Status send(App& app, std::string_view label, std::string_view event, const Json& payload,
              std::function<void()> then = {});

  // The same for a state that the page shows until the next one (the status line): the last
  // one sent is also given to a new document of the page, as when the page is loaded again.
  Status send_lasting(App& app, std::string_view label, std::string_view event, const Json& payload);

  // The page of `label` holds a subscription to `event` now: what was kept for it is
  // delivered, and later events go to it at once.
  void listened(App& app, std::string_view label, std::string_view event);

  // The window `label` has a new document, which has no subscriptions yet.
  void page_replaced(std::string_view label);

 private:
  using Key = std::pair<std::string, std::string>;  // window label, event name
  enum class State { Waiting, Delivering, Listening };
  struct Kept {
    Json payload;
    std::function<void()> then;
  };

  std::mutex mutex_;
  std::map<Key, State, std::less<>> state_;  // absent: Waiting
  std::map<Key, Kept, std::less<>> kept_;
  std::map<Key, Json, std::less<>> lasting_;  // the last of each lasting event
};

}  // namespace nim
