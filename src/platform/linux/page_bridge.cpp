/*
 * Connects WebKitGTK views to the embedded pages. answer_page_request serves each request on the
 * page scheme from the AssetSet given to register_page_scheme. The script from page_bridge_script
 * gives every top-frame page window.__nimbrel over the nimbrel message handler. confine_view's
 * handlers keep the view on the own origin.
 */
#include "platform/linux/page_bridge.h"

#include <gtk/gtk.h>

#include "common/json_text.h"
#include "platform/linux/c_entry.h"
#include "platform/linux/gobject_ptr.h"

namespace nim::linux_backend {
namespace {

void answer_page_request(WebKitURISchemeRequest* request, gpointer data) {
  // This is the pointer registered as user data; when it is null, each request gets a 500
  // plain-text answer.
  const auto* assets = static_cast<const AssetSet*>(data);
  PageResponse r;
  try {
    if (assets) {
      r = serve_page_request(*assets, webkit_uri_scheme_request_get_uri(request));
    } else {
      r.status = 500;
      r.content_type = "text/plain";
      const std::string text = "no pages";
      r.body.assign(text.begin(), text.end());
    }
  } catch (...) {
    // Called from WebKit: the failure becomes the request's error.
    report_callback_failure("a page request", std::current_exception());
    // A throw still finishes the request, with a generic G_IO_ERROR. The detail goes only to
    // report_callback_failure.
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the page could not be served"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const gsize length = r.body.size();
  // g_bytes_new copies the body, so the stream reads its own copy after r is destroyed.
  GBytesPtr bytes(g_bytes_new(r.body.data(), length));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), r.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Returning FALSE leaves the decision to WebKit; ignore() then TRUE refuses it here. Navigation is
// allowed only to own-origin URIs (a null URI is refused), and new-window requests are always
// refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_own_page_url(uri)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Returning null from "create" means no new view is made, so window.open gets nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// invoke turns an undefined reply into null and every failure into a string. listen stores the
// handler under a placeholder key before the id arrives, so an event emitted in between still
// reaches it; it is then rekeyed by id. _emit iterates over a copy and rethrows a handler's error
// on a timer, so the remaining handlers still run. __nimbrel is frozen and non-configurable.
constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  const label = %LABEL%;
  // Answers to the page's first calls, taken as the page was about to load.
  const start = Object.freeze(%START%);
  const channel = window.webkit.messageHandlers.nimbrel;
  const post = channel.postMessage.bind(channel);
  const handlers = new Map();
  const failureText = (e) => (e !== null && typeof e === 'object' && 'message' in e) ? String(e.message) : String(e);
  function invoke(name, args) {
    let sent;
    try {
      const message = { cmd: String(name) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        // Raw bytes are no argument object; the native side rejects them by key.
        message.bytes = true;
      } else {
        message.args = args === undefined ? {} : args;
      }
      sent = post(message);
    } catch (e) {
      return Promise.reject(failureText(e));
    }
    return Promise.resolve(sent).then((v) => (v === undefined ? null : v), (e) => { throw failureText(e); });
  }
  function listen(event, handler) {
    // Held from the call on: the native side may send the event once it has the
    // subscription, before this page has run the answer's continuation.
    let own = handlers.get(event);
    if (!own) { own = new Map(); handlers.set(event, own); }
    const pending = {};
    own.set(pending, handler);
    return invoke('event.listen', { event }).then((id) => {
      own.delete(pending);
      own.set(id, handler);
      return () => {
        const current = handlers.get(event);
        if (current) current.delete(id);
        return invoke('event.unlisten', { event, id });
      };
    }, (e) => {
      own.delete(pending);
      throw e;
    });
  }
  function _emit(message) {
    const own = handlers.get(message.event);
    if (!own) return;
    for (const handler of Array.from(own.values())) {
      try {
        handler({ event: message.event, payload: message.payload });
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  }
  Object.defineProperty(window, '__nimbrel', {
    value: Object.freeze({ label, platform: 'linux', start, invoke, listen, _emit }),
    writable: false, enumerable: false, configurable: false,
  });
})();
)JS";

// This script is appended after the bridge script, so __nimbrel.invoke exists when it runs.
// composedPath also finds links inside shadow roots.
constexpr const char* kLinkScript = R"JS((() => {
  'use strict';
  const invoke = window.__nimbrel.invoke;
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const path = typeof e.composedPath === 'function' ? e.composedPath() : [];
    const link = path.find((el) => el instanceof Element && (el.localName === 'a' || el.localName === 'area'));
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try { url = new URL(link.href); } catch (_) { return; }
    if (!schemes.includes(url.protocol)) return;
    e.preventDefault();
    invoke('opener.open_url', { url: link.href }).catch(() => {});
  });
})();
)JS";

}  // namespace

// The assets pointer is stored with no destroy function, so the AssetSet must stay valid while the
// context serves requests.
void register_page_scheme(WebKitWebContext* context, const AssetSet* assets) {
  webkit_web_context_register_uri_scheme(context, kPageScheme, answer_page_request, const_cast<AssetSet*>(assets),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

std::string page_bridge_script(std::string_view label, bool link_handling, const Json& start_answers) {
  std::string script = kBridgeScript;
  const auto put = [&script](const std::string& marker, const std::string& json) {
    // Each marker occurs once in kBridgeScript. The inserted JSON text is a JavaScript literal, so
    // quotes in a label cannot break the script.
    script.replace(script.find(marker), marker.size(), json);
  };
  put("%LABEL%", to_json_text(Json(std::string(label))));
  // A non-object answer set becomes {}, so start is always an object.
  put("%START%", to_json_text(start_answers.is_object() ? start_answers : Json::object()));
  if (link_handling) script += kLinkScript;
  return script;
}

void add_document_start_script(WebKitUserContentManager* content, const std::string& script) {
  GPtr<WebKitUserScript, webkit_user_script_unref> s(webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, s.get());
}

bool is_own_page_url(std::string_view uri) {
  if (uri.substr(0, kPageOrigin.size()) != kPageOrigin) return false;
  const std::string_view rest = uri.substr(kPageOrigin.size());
  // The character after the origin must end it. For example, origin + "/a" and origin + "#x" pass,
  // but origin + ".other.example" or origin + ":81" fail.
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::string origin_of(std::string_view uri) {
  const std::size_t sep = uri.find("://");
  if (sep == std::string_view::npos) return {};
  const std::size_t end = uri.find_first_of("/?#", sep + 3);
  return std::string(uri.substr(0, end));
}

void confine_view(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  // Dropped files are not taken as navigations.
  gtk_drag_dest_unset(GTK_WIDGET(view));
}

}  // namespace nim::linux_backend
