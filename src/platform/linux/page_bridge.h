#pragma once
// The WebKitGTK side of the page bridge: the custom scheme that serves the embedded asset
// set, the document-start script that gives a page its label and its private channel, and
// the navigation rules of the views.

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "common/json_text.h"
#include "shell/assets.h"

namespace nim::linux_backend {

inline constexpr const char* kPageScheme = "nimbrel";  // the scheme of kPageOrigin
// The script message handler of the pages' private channel (window.webkit.messageHandlers.nimbrel).
inline constexpr const char* kMessageHandler = "nimbrel";
inline const std::string kStartUrl = std::string(kPageOrigin) + "/index.html";

// Registers the scheme on `context` (secure, CORS-enabled), answering every request from
// `assets`. Call once per context, before a view loads.
void register_page_scheme(WebKitWebContext* context, const AssetSet* assets);

// The script run at document start in the top frame: defines window.__nimbrel for the
// window `label`, with the platform "linux" and with `start_answers` (command name -> answer) as
// its `start`; with `link_handling`, also hands web, mail and telephone links that open
// in a new window (or with Ctrl or Shift) to the link opener.
std::string page_bridge_script(std::string_view label, bool link_handling, const Json& start_answers = Json::object());

// Adds `script`, run at document start in the top frame, to the views that take `content`.
void add_document_start_script(WebKitUserContentManager* content, const std::string& script);

// Whether `uri` is under the program's own origin.
bool is_own_page_url(std::string_view uri);
// "scheme://host[:port]" of a URL; empty when it has no authority.
std::string origin_of(std::string_view uri);

// Keeps `view` on the program's own pages: navigation elsewhere, new windows and file
// drops are refused.
void confine_view(WebKitWebView* view);

}  // namespace nim::linux_backend
