#pragma once
// The embedded page assets: every file of the page build stored as a brotli stream, looked
// up by key and decoded on each request, and the answers to the web views' requests under
// the shell's own origin.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/image.h"

namespace nim {

inline constexpr std::string_view kPageOrigin = "nimbrel://localhost";

struct AssetEntry {
  std::string_view key;     // "/index.html", "/assets/index-<hash>.js"
  std::string_view stored;  // a brotli stream whose decoding is the file
  std::size_t size = 0;     // the file's length, known when the set is built
};

struct AssetSet {
  std::vector<AssetEntry> entries;
  // Content-security-policy hash sources for the scripts of every page, and per page.
  std::vector<std::string> global_script_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
};

// The key a request path is looked up under: segments split at "/" or "\", empty and "."
// segments dropped, ".." kept, joined behind a leading "/".
std::string asset_key_for(std::string_view path);

// The decoded file under exactly `key`; none when there is no such entry or its stream
// does not decode to exactly the entry's size.
std::optional<std::vector<std::uint8_t>> lookup_asset(const AssetSet& set, std::string_view key);

struct PageResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::uint8_t> body;
};

// The answer to a request for `url` under kPageOrigin: the file found for its path, or
// index.html for a path that names none; 500 with a plain-text body only when the set has
// no index.html.
PageResponse serve_page_request(const AssetSet& set, std::string_view url);

// Percent-decodes `s`; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view s);
// The type that the file signature of `bytes` gives; empty when none matches.
std::string sniff_content_type(const std::vector<std::uint8_t>& bytes);

// The asset set and the default window icon (raw 32 × 32 RGBA) built into the program.
const AssetSet& embedded_assets();
RgbaImage embedded_default_window_icon();

}  // namespace nim
