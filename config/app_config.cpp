/*
 * Builds the program's fixed configuration once, on first request, and parses and orders semantic
 * version strings. build fills an AppConfig from literals. It uses window for the settings both
 * windows share, and parse_semver to fill version_parsed from the version text. app_config keeps
 * the result in a function-local static, so every caller shares one instance, and
 * find_window_config searches its windows by label.
 */
#include "config/app_config.h"

#include <charconv>

namespace nim {
namespace {

// Accepts only a non-empty run of ASCII digits with no leading zero, so "0" alone passes and "01"
// fails. from_chars also fails on values above the uint64 range, so such text is rejected.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Checks a dot-separated list of identifiers made of ASCII letters, digits and hyphens. An empty
// list or an empty identifier (as in "a..b" or a trailing dot) fails. With the flag set, an
// all-digit identifier longer than one character may not start with '0'.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') numeric = false;
    }
    if (numeric_no_leading_zero && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Every window starts hidden, frameless, transparent, always on top, out of the taskbar and of
// fixed size. Only label, title, size and focus differ between callers.
WindowConfig window(std::string label, std::string title, double w, double h, bool focus) {
  WindowConfig c;
  c.label = std::move(label);
  c.title = std::move(title);
  c.url = "index.html";
  c.width = w;
  c.height = h;
  c.create = true;
  c.visible = false;
  c.focus = focus;
  c.decorations = false;
  c.transparent = true;
  c.shadow = false;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.resizable = false;
  c.closable = true;
  c.center = false;
  c.zoom_hotkeys_enabled = false;
  c.use_https_scheme = false;
  return c;
}

AppConfig build() {
  AppConfig c;
  c.product_name = "Nimbrel";
  c.version = "2.1.0";
  parse_semver(c.version, c.version_parsed);
  c.identifier = std::string(kAppIdentifier);
  c.description = "Traductor global con tonos para Windows";
  c.package_name = "nimbrel";
  c.windows = {window(std::string(kMainWindow), "Nimbrel", 336, 668, true),
               window(std::string(kTooltipWindow), "Nimbrel Tooltip", 380, 120, false)};
  c.dev_url = "http://localhost:1420";
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.updater.endpoints = {"https://updates.nimbrel.app" + std::string(kUpdatePath)};
  c.updater.pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOEJGM0REQjk5Njg0MTQ0NwpSV1JIRklTV3VkM3ppLzJpVjlZeXJB"
      "Si9KekQ3M0ZUd054aUo4dkVKMUVwcE1LRlZmREpOUHFlago=";
  return c;
}

}  // namespace

// Build metadata is cut at the first '+' before the pre-release is cut at the first '-'. So
// "1.2.3-rc.1+b.5" gives pre "rc.1", build "b.5" and 1, 2, 3. out is written only on success.
bool parse_semver(std::string_view text, SemVer& out) {
  SemVer v;
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return false;
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return false;
    core = core.substr(0, dash);
  }
  const auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return false;
  const auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch))
    return false;
  out = std::move(v);
  return true;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release outranks any pre-release of the same core: an empty pre against "rc" gives 1.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  std::string_view x = a.pre, y = b.pre;
  while (true) {
    const auto dx = x.find('.'), dy = y.find('.');
    const std::string_view ix = x.substr(0, dx), iy = y.substr(0, dy);
    std::uint64_t nx = 0, ny = 0;
    // Numeric identifiers compare by value and rank below alphanumeric ones, which compare as
    // ASCII strings: "2" < "10", but "10" < "a".
    const bool numx = parse_number(ix, nx) || ix == "0", numy = parse_number(iy, ny) || iy == "0";
    int c = 0;
    if (numx && numy) c = nx < ny ? -1 : (nx > ny ? 1 : 0);
    else if (numx) c = -1;
    else if (numy) c = 1;
    else c = ix < iy ? -1 : (ix > iy ? 1 : 0);
    if (c != 0) return c;
    // When all shared identifiers are equal, the list that ends first is lower: "alpha" against
    // "alpha.1" gives -1.
    if (dx == std::string_view::npos || dy == std::string_view::npos)
      return (dx == std::string_view::npos) == (dy == std::string_view::npos) ? 0
             : (dx == std::string_view::npos ? -1 : 1);
    x = x.substr(dx + 1);
    y = y.substr(dy + 1);
  }
}

const AppConfig& app_config() {
  static const AppConfig config = build();
  return config;
}

const WindowConfig* find_window_config(std::string_view label) {
  for (const auto& w : app_config().windows)
    if (w.label == label) return &w;
  return nullptr;
}

}  // namespace nim
