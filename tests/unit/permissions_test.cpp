// The page permission grant, the call check and the link opener's URL scope.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "shell/permissions.h"

namespace nim {
namespace {

// The own origin; an origin passes only when it equals this text exactly, so a longer host that
// starts with it does not.
constexpr const char* kOwn = "nimbrel://localhost";

TEST(PagePermissions, GrantsTheOperationsOfEachServiceToBothWindows) {
  const PagePermissions p = build_page_permissions();
  // The grant and granted_operations() must agree on the same count of 116 operations.
  EXPECT_EQ(p.allowed.size(), 116u);
  EXPECT_EQ(granted_operations().size(), 116u);
  std::map<std::string, int> per_service;
  for (const auto& [name, entries] : p.allowed) {
    // Counts by service, which is the text before the first '.' of the operation name.
    ++per_service[name.substr(0, name.find('.'))];
    ASSERT_EQ(entries.size(), 1u) << name;
    EXPECT_THAT(entries[0].windows, ::testing::ElementsAre("main", "tooltip")) << name;
    EXPECT_TRUE(entries[0].webviews.empty());
    EXPECT_TRUE(entries[0].own_origin_only);
  }
  // These counts sum to 116: 8+4+5+22+16+2+8+2+1+12+4+4+28.
  const std::map<std::string, int> expected = {
      {"app", 8},    {"event", 4},    {"image", 5},      {"menu", 22},   {"notification", 16},
      {"opener", 2}, {"path", 8},     {"process", 2},    {"resources", 1}, {"tray", 12},
      {"updater", 4}, {"webview", 4}, {"window", 28},
  };
  EXPECT_EQ(per_service, expected);
  EXPECT_TRUE(p.denied.empty());
  // With app_commands_checked false, names without a service prefix need no grant when called from
  // the own origin.
  EXPECT_FALSE(p.app_commands_checked);
}

TEST(CheckPageCall, OwnCommandsPassAndServicesFollowTheGrant) {
  const PagePermissions p = build_page_permissions();
  struct Case {
    std::string name, window, origin;
    bool passes;
  };
  // The table also expects channel.fetch to pass from another origin, although no grant entry has
  // the channel prefix.
  const std::vector<Case> cases = {
      // The program's own commands need no grant from its own pages.
      {"get_settings", "main", kOwn, true},
      {"resize_tooltip", "tooltip", kOwn, true},
      {"hide_window", "main", kOwn, true},
      {"no_such_command", "main", kOwn, true},  // passes here, unknown to the dispatcher
      // The operations the pages use, from either window.
      {"app.version", "tooltip", kOwn, true},
      {"app.version", "main", kOwn, true},
      {"event.listen", "tooltip", kOwn, true},
      {"event.unlisten", "main", kOwn, true},
      {"updater.check", "main", kOwn, true},
      {"updater.download_and_install", "main", kOwn, true},
      {"process.restart", "main", kOwn, true},
      {"notification.is_permission_granted", "main", kOwn, true},
      {"notification.request_permission", "main", kOwn, true},
      {"notification.notify", "main", kOwn, true},
      {"opener.open_url", "tooltip", kOwn, true},
      {"window.internal_toggle_maximize", "main", kOwn, true},
      {"channel.fetch", "main", "https://example.com", true},
      // Window changes and global shortcuts are not granted.
      {"window.hide", "main", kOwn, false},
      {"window.show", "tooltip", kOwn, false},
      {"window.set_position", "main", kOwn, false},
      {"window.set_size", "tooltip", kOwn, false},
      {"window.set_focus", "main", kOwn, false},
      {"window.close", "main", kOwn, false},
      {"window.create", "main", kOwn, false},
      {"webview.create_webview_window", "main", kOwn, false},
      {"global_shortcut.register", "main", kOwn, false},
      {"global_shortcut.unregister_all", "main", kOwn, false},
      {"app.default_window_icon", "main", kOwn, false},
      {"app.app_hide", "main", kOwn, false},
      // Window labels match exactly.
      {"app.version", "Main", kOwn, false},
      {"app.version", "settings", kOwn, false},
      // Another origin gets nothing, the program's own commands included.
      {"get_settings", "main", "https://example.com", false},
      {"app.version", "main", "http://127.0.0.1:1420", false},
      {"app.version", "main", "nimbrel://localhost.evil", false},
      {"get_settings", "main", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " from " + c.window + " at " + c.origin);
    // The window label is passed as the web-view label too, so either kind of label match is
    // possible here.
    Status s = check_page_call(p, c.name, c.window, c.window, c.origin);
    EXPECT_EQ(s.ok(), c.passes);
    if (!s) {
      // Every refusal, whatever its cause, carries the same message naming the command.
      EXPECT_EQ(s.error(), "Command " + c.name + " not allowed by ACL");
    }
  }
}

TEST(CheckPageCall, CheckedAppCommandsAndDeniedEntries) {
  PagePermissions p = build_page_permissions();
  p.app_commands_checked = true;
  // Once app commands are checked, a name without a dot needs a grant like any operation, and
  // get_settings has none.
  EXPECT_FALSE(check_page_call(p, "get_settings", "main", "main", kOwn));
  // A denied entry for the tooltip window outranks the grant there, but leaves the main window
  // allowed.
  p.denied["app.version"] = {PermissionEntry{{"tooltip"}, {}, true}};
  EXPECT_TRUE(check_page_call(p, "app.version", "main", "main", kOwn));
  EXPECT_FALSE(check_page_call(p, "app.version", "tooltip", "tooltip", kOwn));
  // A web-view label alone can match an entry.
  p.allowed["custom.op"] = {PermissionEntry{{}, {"view-1"}, true}};
  // The entry lists no window, only a web-view label, which matches the web-view argument even
  // though the window label differs.
  EXPECT_TRUE(check_page_call(p, "custom.op", "other", "view-1", kOwn));
}

TEST(GlobMatch, StarStandsForAnyRun) {
  // '*' matches any run of characters, the empty one included; matching is case-sensitive and must
  // cover the whole text, so "*.com" fails on "x.com.evil", and an empty pattern matches only
  // empty text.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"https://*", "https://aistudio.google.com/app/apikey", true},
      {"https://*", "https://", true},
      {"https://*", "http://x", false},
      {"*", "", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"mailto:*", "MAILTO:x", false},
      {"*.com", "x.com.evil", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& [pattern, text, match] : cases) EXPECT_EQ(glob_match(pattern, text), match) << pattern << " " << text;
}

TEST(OpenerUrlScope, WebMailAndTelephoneOnly) {
  const PagePermissions p = build_page_permissions();
  // Only http, https, mailto and tel pass; the scheme is compared case-sensitively, a leading
  // blank is not trimmed, and the program's own scheme is outside the scope.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://aistudio.google.com/app/apikey", true},
      {"http://example.com/", true},
      {"mailto:someone@example.com", true},
      {"tel:+34600000000", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"nimbrel://localhost/index.html", false},
      {"ftp://example.com/", false},
      {"HTTPS://example.com/", false},
      {" https://example.com/", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(url_in_scope(p, url), allowed) << url;

  PagePermissions denying = p;
  // A deny pattern added to the opener scope wins over the https allow for the URLs it matches and
  // leaves other URLs allowed.
  denying.service_scopes["opener"].deny.push_back("https://blocked.example/*");
  EXPECT_FALSE(url_in_scope(denying, "https://blocked.example/x"));
  EXPECT_TRUE(url_in_scope(denying, "https://other.example/x"));
}

}  // namespace
}  // namespace nim
