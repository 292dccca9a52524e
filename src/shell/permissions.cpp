/*
 * Holds the page access rules: a fixed list of "service.op" names, and a built-in grant that gives
 * each name to the main and tooltip windows when called from the program's own origin. It also
 * decides single calls and matches wildcards for the link opener's URL scope. check_page_call
 * reads the denied and allowed tables, where each name maps to entries matched by window or
 * web-view label and by origin. url_in_scope reads the opener's allow and deny patterns through
 * glob_match.
 */
#include "shell/permissions.h"

#include <algorithm>

#include "config/app_config.h"
#include "shell/assets.h"

namespace nim {
namespace {

void add(std::vector<std::string>& out, std::string_view service, std::initializer_list<std::string_view> ops) {
  // Each op becomes "service.op": "app" with "version" gives "app.version".
  for (std::string_view op : ops) out.push_back(std::string(service) + "." + std::string(op));
}

std::vector<std::string> make_operations() {
  std::vector<std::string> ops;
  add(ops, "app", {"version", "name", "identifier", "bundle_type", "shell_version", "register_listener",
                   "remove_listener", "supports_multiple_windows"});
  add(ops, "event", {"emit", "emit_to", "listen", "unlisten"});
  add(ops, "image", {"from_bytes", "from_path", "new", "rgba", "size"});
  add(ops, "menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                    "set_checked", "set_enabled", "set_icon", "set_text", "text"});
  add(ops, "notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
                            "get_active", "get_pending", "is_permission_granted", "list_channels", "notify",
                            "permission_state", "register_action_types", "register_listener", "remove_active",
                            "request_permission", "show"});
  add(ops, "opener", {"open_url", "reveal_item_in_dir"});
  add(ops, "path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                    "resolve_directory"});
  add(ops, "process", {"exit", "restart"});
  add(ops, "resources", {"close"});
  add(ops, "tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                    "set_title", "set_tooltip", "set_visible"});
  add(ops, "updater", {"check", "download", "download_and_install", "install"});
  add(ops, "webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  add(ops, "window", {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                      "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                      "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                      "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                      "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                      "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"});
  return ops;
}

bool entry_matches(const PermissionEntry& e, std::string_view window, std::string_view webview, bool own_origin) {
  // The origin test gates the label test. An entry then matches by either its window label or its
  // web-view label, and empty lists match nothing.
  if (e.own_origin_only && !own_origin) return false;
  const bool by_window = std::find(e.windows.begin(), e.windows.end(), window) != e.windows.end();
  const bool by_webview = std::find(e.webviews.begin(), e.webviews.end(), webview) != e.webviews.end();
  return by_window || by_webview;
}

bool any_matches(const std::map<std::string, std::vector<PermissionEntry>, std::less<>>& table, std::string_view name,
                 std::string_view window, std::string_view webview, bool own_origin) {
  // A name absent from the table matches nothing, so an unlisted operation is neither denied nor
  // allowed here.
  auto it = table.find(name);
  if (it == table.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const PermissionEntry& e) { return entry_matches(e, window, webview, own_origin); });
}

}  // namespace

const std::vector<std::string>& granted_operations() {
  // A function-local static, built on the first call and reused by later ones.
  static const std::vector<std::string> ops = make_operations();
  return ops;
}

PagePermissions build_page_permissions() {
  PagePermissions p;
  // One entry naming both window labels, with no web-view labels and own origin only; every
  // operation gets a copy of it.
  const PermissionEntry entry{{std::string(kMainWindow), std::string(kTooltipWindow)}, {}, true};
  for (const std::string& op : granted_operations()) p.allowed[op] = {entry};
  p.service_scopes["opener"] = UrlScope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  p.app_commands_checked = false;
  return p;
}

bool is_app_command_name(std::string_view name) { return name.find('.') == std::string_view::npos; }

Status check_page_call(const PagePermissions& permissions, std::string_view name, std::string_view window_label,
                       std::string_view webview_label, std::string_view origin) {
  const bool own_origin = origin == kPageOrigin;
  // Bare names from the program's own origin skip the tables while app_commands_checked is false,
  // as the built-in grant leaves it. From any other origin they go on to the tables.
  if (is_app_command_name(name) && own_origin && !permissions.app_commands_checked) return ok();
  if (name == kChannelFetch) return ok();
  const auto refused = [&] { return err("Command " + std::string(name) + " not allowed by ACL"); };
  // Denied is checked before allowed, so a deny entry beats a matching grant, and a name in
  // neither table is refused. Under the built-in grant, "app.version" from "main" passes only when
  // origin equals kPageOrigin.
  if (any_matches(permissions.denied, name, window_label, webview_label, own_origin)) return refused();
  if (any_matches(permissions.allowed, name, window_label, webview_label, own_origin)) return ok();
  return refused();
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one backtrack point.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  // After a mismatch following a '*', the star absorbs one more text character and matching
  // resumes. For "a*b" against "acb": 'a' matches, the star marks text index 1, 'c' fails against
  // 'b', the retry from index 2 matches 'b', and the result is true.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_in_scope(const PagePermissions& permissions, std::string_view url) {
  auto it = permissions.service_scopes.find("opener");
  if (it == permissions.service_scopes.end()) return false;
  // A URL needs some allow pattern and no deny pattern. An empty allow list, or no opener scope at
  // all, admits nothing.
  const auto matches = [&](const std::string& pattern) { return glob_match(pattern, url); };
  return std::any_of(it->second.allow.begin(), it->second.allow.end(), matches) &&
         std::none_of(it->second.deny.begin(), it->second.deny.end(), matches);
}

}  // namespace nim
