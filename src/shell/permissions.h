#pragma once
// The page permissions: which of the shell's service operations ("app.version",
// "event.listen", ...) a page may call, from which window and origin, and the URL scope of
// the link opener. The program's own commands (bare names) need no grant from its own pages.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace nim {

struct PermissionEntry {
  std::vector<std::string> windows;   // exact window labels
  std::vector<std::string> webviews;  // exact web-view labels
  bool own_origin_only = true;        // the program's own pages, no remote address
};

struct UrlScope {
  std::vector<std::string> allow;  // glob patterns, "*" any run of characters
  std::vector<std::string> deny;
};

struct PagePermissions {
  std::map<std::string, std::vector<PermissionEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<PermissionEntry>, std::less<>> denied;
  std::map<std::string, UrlScope, std::less<>> service_scopes;  // by service ("opener")
  bool app_commands_checked = false;
};

// The shell's internal operation that fetches a page channel's data; always passes.
inline constexpr std::string_view kChannelFetch = "channel.fetch";

// The built-in grant: the 116 operations, each for "main" and "tooltip" from the program's
// own pages, and the link opener's URL scope.
PagePermissions build_page_permissions();

// The 116 operations of the grant, in the grant's order.
const std::vector<std::string>& granted_operations();

// Lets a call through or refuses it with "Command NAME not allowed by ACL". `origin` is the
// calling page's origin ("nimbrel://localhost" for the program's own pages).
Status check_page_call(const PagePermissions& permissions, std::string_view name, std::string_view window_label,
                       std::string_view webview_label, std::string_view origin);

// Whether a bare name (no service part): one of the program's own commands.
bool is_app_command_name(std::string_view name);

// "*" matches any run of characters, every other character itself.
bool glob_match(std::string_view pattern, std::string_view text);
// The link opener's check: allowed by a pattern of the opener scope and denied by none.
bool url_in_scope(const PagePermissions& permissions, std::string_view url);

}  // namespace nim
