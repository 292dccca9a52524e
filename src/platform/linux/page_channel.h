#pragma once
// The native end of a page's private channel: a page posts {cmd, args, bytes} to the
// script message handler and waits for the one reply.

#include <functional>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "common/result.h"
#include "shell/page_call.h"

namespace nim::linux_backend {

// Takes the one answer of a page call: a JSON value, or a failure text for the page's
// rejected promise. Used on the main loop; an answer dropped unsent answers an error.
using PageAnswer = std::function<void(Result<Json>)>;

struct PageMessage {
  PageServiceCall call;
  PageAnswer answer;
};

// The call that the page of window `label` posted as `value`, with the answer that goes
// back through `reply`. A value that is no call is answered "invalid page call" at once
// and gives nothing.
std::optional<PageMessage> receive_page_message(JSCValue* value, WebKitScriptMessageReply* reply,
                                                const std::string& label);

}  // namespace nim::linux_backend
