#pragma once
// The configuration built into the program: identity, windows, updater, bundle.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nim {

// The labels of the program's two windows: the settings window and the tooltip.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTooltipWindow = "tooltip";

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release identifiers, empty for a release
  std::string build;  // build metadata, ignored in comparisons
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;
  double width = 800, height = 600;  // logical pixels
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool closable = true;
  bool center = false;
  bool zoom_hotkeys_enabled = false;
  bool use_https_scheme = false;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // minisign public key file, Base64 of its text
};

struct AppConfig {
  std::string product_name;
  std::string version;
  SemVer version_parsed;
  std::string identifier;
  std::string description;
  std::string package_name;

  std::vector<WindowConfig> windows;

  bool global_page_api = false;          // no global object for the pages
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::string content_security_policy;   // none

  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;

  UpdaterConfig updater;
};

// Parses "MAJOR.MINOR.PATCH[-pre][+build]"; false when the text is no semantic version.
bool parse_semver(std::string_view text, SemVer& out);
// <0, 0, >0 by semantic-version precedence (build metadata ignored).
int compare_semver(const SemVer& a, const SemVer& b);

const AppConfig& app_config();
const WindowConfig* find_window_config(std::string_view label);

inline constexpr std::string_view kAppIdentifier = "app.nimbrel";
inline constexpr std::string_view kUpdatePath = "/nimbrel/latest.json";

}  // namespace nim
