/*
 * Answers the web view's requests from the embedded asset set. A URL is cut down to a decoded
 * path, and that path is tried in several key forms until an entry decodes. The hit's brotli
 * stream is decoded in one call into a buffer of its recorded size. HTML bodies pass through lossy
 * UTF-8 conversion. The content type comes from the body's leading bytes, with the path's
 * extension as the fallback.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/text.h"

namespace nim {
namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Returns -1 for a non-hex character, which makes percent_decode_lossy keep the '%' literally.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_bytes(const std::vector<std::uint8_t>& b, std::size_t at, std::string_view sig) {
  // The length check comes first, so a short buffer counts as a mismatch rather than a read past
  // its end.
  if (b.size() < at + sig.size()) return false;
  return std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// An HTML document: optional white space, then one of the usual opening tags (any case)
// followed by a blank or ">".
bool looks_like_html(const std::vector<std::uint8_t>& b) {
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
      "<a", "<style", "<title", "<b", "<body", "<br", "<p", "<!--"};
  std::size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
  for (std::string_view tag : kTags) {
    // The tag needs one more byte after it: "<p" at i = 0 needs at least 3 bytes.
    if (b.size() < i + tag.size() + 1) continue;
    bool match = true;
    for (std::size_t k = 0; k < tag.size() && match; ++k) match = lower(static_cast<char>(b[i + k])) == tag[k];
    if (!match) continue;
    const std::uint8_t next = b[i + tag.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

std::string type_for_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  // With no dot the whole path is compared. A dot in a folder name, as in "a.b/c", gives "b/c".
  // Both usually match nothing and fall to text/html.
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "wasm") return "application/wasm";
  return "text/html";
}

}  // namespace

std::string asset_key_for(std::string_view path) {
  std::string key = "/";
  std::size_t start = 0;
  // The loop runs while start <= size so that the last segment is taken. For example, "a//./b\c"
  // gives a, "", ".", b and c, and the key "/a/b/c".
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (!seg.empty() && seg != ".") {
      key += seg;
      key += '/';
    }
    start = end + 1;
  }
  if (key.size() > 1) key.pop_back();
  return key;
}

std::optional<std::vector<std::uint8_t>> lookup_asset(const AssetSet& set, std::string_view key) {
  auto it = std::find_if(set.entries.begin(), set.entries.end(), [&](const AssetEntry& e) { return e.key == key; });
  if (it == set.entries.end()) return std::nullopt;

  // The whole stream into a buffer of the file's size, in one call: the decoder writes
  // straight into the answer and never waits for more input or room.
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out(it->size);
  std::uint8_t none = 0;
  std::size_t avail_in = it->stored.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(it->stored.data());
  std::size_t avail_out = out.size();
  // An empty vector may return a null data(), so next_out points at a local byte; with avail_out
  // 0, nothing is written there.
  std::uint8_t* next_out = out.empty() ? &none : out.data();
  const BrotliDecoderResult result =
      BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
  BrotliDecoderDestroyInstance(state);
  // A stream that is cut short, runs past the size, or has bytes after its end is broken.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || avail_out != 0) return std::nullopt;
  return out;
}

std::string percent_decode_lossy(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the '%': "%41" becomes "A", while a trailing "%4" or "%zz" stays
    // as written.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += s[i];
  }
  return utf8_lossy(bytes);
}

std::string sniff_content_type(const std::vector<std::uint8_t>& b) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(b, 0, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(b, 0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with_bytes(b, 0, "GIF87a"sv) || starts_with_bytes(b, 0, "GIF89a"sv)) return "image/gif";
  if (starts_with_bytes(b, 0, "RIFF"sv) && starts_with_bytes(b, 8, "WEBP"sv)) return "image/webp";
  if (starts_with_bytes(b, 0, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  // "BM" is only two bytes, so the body must also be longer than the 14-byte bitmap file header.
  if (starts_with_bytes(b, 0, "BM"sv) && b.size() > 14) return "image/bmp";
  if (starts_with_bytes(b, 0, "wOFF"sv)) return "font/woff";
  if (starts_with_bytes(b, 0, "wOF2"sv)) return "font/woff2";
  if (starts_with_bytes(b, 0, "%PDF"sv)) return "application/pdf";
  if (starts_with_bytes(b, 0, "\x00\x61\x73\x6D"sv)) return "application/wasm";
  if (looks_like_html(b)) return "text/html";
  return {};
}

PageResponse serve_page_request(const AssetSet& set, std::string_view url) {
  // 1. Query and fragment play no part; the origin goes.
  url = url.substr(0, std::min(url.find_first_of("?#"), url.size()));
  std::string_view raw;
  // A URL outside kPageOrigin leaves raw empty, so it is served as index.html.
  if (url.substr(0, kPageOrigin.size()) == kPageOrigin) raw = url.substr(kPageOrigin.size());
  // 2. One trailing "/".
  if (ends_with(raw, "/")) raw.remove_suffix(1);
  // 3. Percent-decoding.
  std::string path = percent_decode_lossy(raw);
  // 4.
  if (path.empty()) {
    // An empty path, from the bare origin or "/", serves index.html.
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // 5. The candidates, first hit wins.
  const std::string& p = path;
  std::optional<std::vector<std::uint8_t>> file;
  std::string found_key;
  // For example, "about" tries /about, /about.html, /about/index.html and then /index.html. Any
  // unknown path ends on index.html.
  for (const std::string& candidate : {p, p + ".html", p + "/index.html", std::string("index.html")}) {
    std::string key = asset_key_for(candidate);
    if ((file = lookup_asset(set, key))) {
      found_key = std::move(key);
      break;
    }
  }
  PageResponse response;
  if (!file) {
    response.status = 500;
    response.content_type = "text/plain";
    const std::string text = "asset not found: " + p;
    response.body.assign(text.begin(), text.end());
    return response;
  }
  // 6. HTML is read as UTF-8 text; without a content security policy it is not edited.
  if (ends_with(found_key, ".html")) {
    // Invalid UTF-8 becomes U+FFFD, so the body may differ in length from the entry's size.
    std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    file->assign(text.begin(), text.end());
  }
  // 7. Content type.
  std::string type;
  // An SVG beginning with "<!--" would otherwise be sniffed as text/html.
  if (!ends_with(p, ".svg")) type = sniff_content_type(*file);
  // p is the requested path, not the key found. So "about" served from /about.html takes its type
  // from the extensionless "about", which gives text/html.
  if (type.empty() || type == "text/plain") type = type_for_extension(p);
  response.content_type = std::move(type);
  response.body = std::move(*file);
  return response;
}

}  // namespace nim
