#include "platform/linux/page_channel.h"

#include <memory>

#include "platform/linux/js_value.h"
#include "platform/linux/main_thread.h"

namespace nim::linux_backend {
namespace {

// The one answer to a page call; used and released on the main loop only.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PageReply() {
    // Let go off the loop's thread only when the loop has ended and the call could not be
    // answered; the process is ending, and WebKit's objects are not touched there.
    if (!on_main_thread()) {
      (void)reply_.release();
      (void)context_.release();
      return;
    }
    if (!sent_) webkit_script_message_reply_return_error_message(reply_.get(), "the call was not answered");
  }
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  void send(const Result<Json>& answer) {
    if (sent_) return;
    sent_ = true;
    if (answer) {
      const std::string text = to_json_text(*answer);
      GObjectPtr<JSCValue> v(jsc_value_new_from_json(context_.get(), text.c_str()));
      webkit_script_message_reply_return_value(reply_.get(), v.get());
    } else {
      webkit_script_message_reply_return_error_message(reply_.get(), answer.error().c_str());
    }
  }

 private:
  GPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply_;
  GObjectPtr<JSCContext> context_;
  bool sent_ = false;
};

}  // namespace

std::optional<PageMessage> receive_page_message(JSCValue* value, WebKitScriptMessageReply* reply,
                                                const std::string& label) {
  auto page_reply = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_object(value)) {
    page_reply->send(err("invalid page call"));
    return std::nullopt;
  }
  GObjectPtr<JSCValue> cmd = js_property(value, "cmd");
  GObjectPtr<JSCValue> args = js_property(value, "args");
  if (!jsc_value_is_string(cmd.get())) {
    page_reply->send(err("invalid page call"));
    return std::nullopt;
  }
  const bool bytes = jsc_value_to_boolean(js_property(value, "bytes").get()) ||
                     jsc_value_is_array_buffer(args.get()) || jsc_value_is_typed_array(args.get());
  PageServiceCall call{js_string(cmd.get()), Json::object(), bytes, label};
  if (!bytes && !jsc_value_is_undefined(args.get())) call.args = js_json(args.get());
  return PageMessage{std::move(call), [page_reply](Result<Json> answer) { page_reply->send(answer); }};
}

}  // namespace nim::linux_backend
