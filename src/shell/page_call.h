#pragma once
// What a page call carries into native code, and the taking of its arguments by key with
// the bridge's rejection texts:
//   invalid args `height` for command `resize_tooltip`: invalid type: string "x", expected f64

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "common/result.h"

namespace nim {

class App;

// The rejection of one argument: "invalid args `KEY` for command `NAME`: REASON".
std::string argument_rejection(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_payload_reason(std::string_view command, std::string_view key);

// The argument object of one call, read key by key. Each take gives the value or the full
// rejection text.
class CallArgs {
 public:
  CallArgs(std::string_view command, const Json& args, bool bytes_payload)
      : command_(command), args_(args), bytes_(bytes_payload) {}

  // The raw value under `key`; the missing-key or bytes-payload rejection otherwise.
  Result<const Json*> value(std::string_view key) const;
  Result<std::string> string(std::string_view key) const;   // expects "a string"
  Result<bool> boolean(std::string_view key) const;          // expects "a boolean"
  Result<double> f64(std::string_view key) const;            // any JSON number; expects "f64"
  Result<std::uint32_t> u32(std::string_view key) const;     // an integer 0..2^32-1; expects "u32"

  std::string reject(std::string_view key, std::string_view reason) const {
    return argument_rejection(command_, key, reason);
  }

 private:
  std::string command_;
  const Json& args_;
  bool bytes_;
};

// A call of one of the shell's own service operations ("event.listen", "app.version").
struct PageServiceCall {
  std::string name;
  Json args = Json::object();
  bool bytes_payload = false;
  std::string window_label;
  CallArgs arguments() const { return CallArgs(name, args, bytes_payload); }
};

using PageServiceHandler = std::function<Result<Json>(App&, const PageServiceCall&)>;

struct PageService {
  PageServiceHandler handler;
  // Blocking work (network, downloads) runs on a worker thread of its own; the answer goes
  // back to the page from the event loop. Otherwise the handler runs on the event loop.
  bool blocking = false;
};

// Called on the event loop after a page of `label` started listening to `event`, once the
// page has its subscription (so an event emitted from here reaches the new listener).
using PageListenHandler = std::function<void(App&, const std::string& label, const std::string& event)>;

}  // namespace nim
