// The asset set: keys, lookups, request answers, and the streams built into the program.
#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "shell/assets.h"

namespace nim {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string compress(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(AssetKeyFor, SegmentsJoinedBehindOneSlash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"assets/index-BRg_RkmL.js", "/assets/index-BRg_RkmL.js"},
      {"assets\\index-BRg_RkmL.js", "/assets/index-BRg_RkmL.js"},
      {"assets//./index-BRg_RkmL.js", "/assets/index-BRg_RkmL.js"},
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"a/../b", "/a/../b"},
      {"", "/"},
      {"./", "/"},
      {"assets/", "/assets"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(asset_key_for(path), key) << path;
}

constexpr std::string_view kIndex = "<!doctype html><html><head></head><body><div id=\"root\"></div></body></html>\n";
constexpr std::string_view kScript = "console.log('page');\n";
constexpr std::string_view kStyle = "body { margin: 0 }\n";
constexpr std::string_view kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>\n";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR rest", 13);

// A set of compressed files like the page build's, keyed as the program keys them.
class ServePageRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [key, data] : std::vector<std::pair<std::string, std::string>>{
             {"/index.html", std::string(kIndex)},
             {"/assets/index-BRg_RkmL.js", std::string(kScript)},
             {"/assets/index-Cc7VhG8N.css", std::string(kStyle)},
             {"/assets/app-icon-BomSsRTV.png", kPng},
             {"/nimbrel.svg", std::string(kSvg)},
             {"/docs/index.html", "<html><body>docs</body></html>"},
             {"/broken.js", "not a brotli stream at all"},
         }) {
      keys.push_back(key);
      stored.push_back(key == "/broken.js" ? data : compress(data));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) set.entries.push_back({keys[i], stored[i]});
  }
  std::vector<std::string> keys, stored;  // own the bytes the entries point into
  AssetSet set;
};

TEST_F(ServePageRequest, AnswersTheFileForItsPathAndIndexHtmlForAnyOther) {
  struct Case {
    std::string url;
    std::string type;
    std::string body;
  };
  const std::string js = "nimbrel://localhost/assets/index-BRg_RkmL.js";
  const std::vector<Case> cases = {
      {"nimbrel://localhost", "text/html", std::string(kIndex)},
      {"nimbrel://localhost/", "text/html", std::string(kIndex)},
      {"nimbrel://localhost/index.html", "text/html", std::string(kIndex)},
      {"nimbrel://localhost/index", "text/html", std::string(kIndex)},
      {"nimbrel://localhost/assets/", "text/html", std::string(kIndex)},
      {"nimbrel://localhost/assets", "text/html", std::string(kIndex)},
      {"nimbrel://localhost/missing.png", "text/html", std::string(kIndex)},
      {"nimbrel://localhost/ASSETS/INDEX-BRG_RKML.JS", "text/html", std::string(kIndex)},
      {js, "text/javascript", std::string(kScript)},
      {js + "?v=1#top", "text/javascript", std::string(kScript)},
      {js + "#frag?x", "text/javascript", std::string(kScript)},
      {"nimbrel://localhost/assets%2Findex-BRg_RkmL.js", "text/javascript", std::string(kScript)},
      {"nimbrel://localhost/assets/index-BRg_RkmL.js/", "text/javascript", std::string(kScript)},
      {"nimbrel://localhost/assets/index-Cc7VhG8N.css", "text/css", std::string(kStyle)},
      {"nimbrel://localhost/assets/app-icon-BomSsRTV.png", "image/png", kPng},
      {"nimbrel://localhost/nimbrel.svg", "image/svg+xml", std::string(kSvg)},
      {"nimbrel://localhost/docs", "text/html", "<html><body>docs</body></html>"},
      // A stream that does not decode counts as missing.
      {"nimbrel://localhost/broken.js", "text/html", std::string(kIndex)},
      // Bytes that are no UTF-8 become U+FFFD and name no file.
      {"nimbrel://localhost/%FF%FE.js", "text/html", std::string(kIndex)},
      // Not under the origin: the empty path.
      {"https://example.com/assets/index-BRg_RkmL.js", "text/html", std::string(kIndex)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const PageResponse r = serve_page_request(set, c.url);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(text_of(r.body), c.body);
  }
}

TEST_F(ServePageRequest, WithoutIndexHtmlAnUnknownPathFailsWithPlainText) {
  set.entries.erase(set.entries.begin());  // "/index.html"
  PageResponse r = serve_page_request(set, "nimbrel://localhost/nothing/here?x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_THAT(text_of(r.body), ::testing::HasSubstr("nothing/here"));
  r = serve_page_request(set, "nimbrel://localhost/nimbrel.svg");
  EXPECT_EQ(r.status, 200);
}

TEST(ContentTypes, SignatureFirstExceptForSvgThenTheExtension) {
  // A file found under a key whose signature says HTML goes out as HTML whatever the path.
  const std::string page = "\n  <HTML><body>x</body></HTML>";
  const std::string script = "export const x = 1;";
  std::vector<std::string> stored = {compress(page), compress(script), compress(kPng)};
  AssetSet set;
  set.entries = {{"/page.js", stored[0]}, {"/index.html", stored[0]}, {"/x.unknown", stored[1]},
                 {"/img.svg", stored[2]}};
  EXPECT_EQ(serve_page_request(set, "nimbrel://localhost/page.js").content_type, "text/html");
  EXPECT_EQ(serve_page_request(set, "nimbrel://localhost/x.unknown").content_type, "text/html");
  EXPECT_EQ(serve_page_request(set, "nimbrel://localhost/img.svg").content_type, "image/svg+xml");
  EXPECT_EQ(sniff_content_type(bytes_of(kPng)), "image/png");
  EXPECT_EQ(sniff_content_type(bytes_of("<!DOCTYPE html>")), "text/html");
  EXPECT_EQ(sniff_content_type(bytes_of("<divx>")), "");
  EXPECT_EQ(sniff_content_type(bytes_of("body{}")), "");
}

TEST(PercentDecode, DecodesAndReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode_lossy("/a%2Fb%20c"), "/a/b c");
  EXPECT_EQ(percent_decode_lossy("%C3%B1"), "ñ");
  EXPECT_EQ(percent_decode_lossy("%FFx"), "\xEF\xBF\xBDx");
  EXPECT_EQ(percent_decode_lossy("%zz%4"), "%zz%4");
}

TEST(LookupAsset, BrokenTruncatedOrTrailingStreamsAreNoEntry) {
  const std::string good = compress(std::string(20000, 'a') + "end");
  const std::string truncated = good.substr(0, good.size() - 1);
  const std::string trailing = good + "x";
  AssetSet set;
  set.entries = {{"/good", good}, {"/truncated", truncated}, {"/trailing", trailing}};
  auto g = lookup_asset(set, "/good");
  ASSERT_TRUE(g);
  EXPECT_EQ(text_of(*g), std::string(20000, 'a') + "end");
  EXPECT_FALSE(lookup_asset(set, "/truncated"));
  EXPECT_FALSE(lookup_asset(set, "/trailing"));
  EXPECT_FALSE(lookup_asset(set, "/Good"));
  EXPECT_FALSE(lookup_asset(set, "good"));
}

// ---- the set built into the program ---------------------------------------------------

fs::path pages_folder() {
  const fs::path dist = fs::path(NIMBREL_SOURCE_DIR) / "dist";
  if (fs::is_directory(dist) && !fs::is_empty(dist)) return dist;
  return fs::path(NIMBREL_SOURCE_DIR) / "cmake" / "fallback-pages";
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

int declared_window_bits(std::string_view s) {
  const unsigned b = static_cast<unsigned char>(s[0]) | (static_cast<unsigned char>(s[1]) << 8);
  if ((b & 1) == 0) return 16;
  const unsigned n = (b >> 1) & 7;
  if (n != 0) return 17 + static_cast<int>(n);
  const unsigned m = (b >> 4) & 7;
  return m == 0 ? 17 : 8 + static_cast<int>(m);
}

TEST(EmbeddedAssets, EveryFileOfThePageBuildDecodesFromA22BitStream) {
  const AssetSet& set = embedded_assets();
  std::map<std::string, Bytes> files;
  for (const auto& e : fs::recursive_directory_iterator(pages_folder()))
    if (e.is_regular_file()) files["/" + fs::relative(e.path(), pages_folder()).generic_string()] = read_file(e.path());
  ASSERT_EQ(set.entries.size(), files.size());
  for (const AssetEntry& entry : set.entries) {
    SCOPED_TRACE(std::string(entry.key));
    ASSERT_TRUE(files.count(std::string(entry.key)));
    EXPECT_EQ(declared_window_bits(entry.stored), 22);
    auto decoded = lookup_asset(set, entry.key);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, files[std::string(entry.key)]);
  }
  EXPECT_TRUE(set.page_hashes.empty());
}

TEST(EmbeddedAssets, PngIsOneUncompressedMetaBlockAndTextIsCompressed) {
  int pngs = 0;
  for (const AssetEntry& entry : embedded_assets().entries) {
    SCOPED_TRACE(std::string(entry.key));
    const Bytes file = *lookup_asset(embedded_assets(), entry.key);
    if (entry.key.size() > 4 && entry.key.substr(entry.key.size() - 4) == ".png") {
      ++pngs;
      // Header: WBITS 22, ISLAST 0, MNIBBLES, MLEN - 1, ISUNCOMPRESSED 1, padded to a byte.
      std::uint64_t bits = 0;
      for (int i = 0; i < 5 && i < static_cast<int>(entry.stored.size()); ++i)
        bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(entry.stored[i])) << (8 * i);
      const unsigned nibbles = 4 + ((bits >> 5) & 3);
      const unsigned header_bits = 4 + 1 + 2 + 4 * nibbles + 1;
      const std::size_t header = (header_bits + 7) / 8;  // 3 bytes below 64 KiB
      EXPECT_EQ(bits & 0xF, 0b1011u);
      EXPECT_EQ((bits >> 4) & 1, 0u) << "ISLAST";
      ASSERT_LE(nibbles, 6u);
      EXPECT_EQ((bits >> 7) & ((1ull << (4 * nibbles)) - 1), file.size() - 1) << "MLEN - 1";
      EXPECT_EQ((bits >> (7 + 4 * nibbles)) & 1, 1u) << "ISUNCOMPRESSED";
      if (file.size() < 65536) {
        EXPECT_EQ(header, 3u);
      }
      ASSERT_EQ(entry.stored.size(), file.size() + header + 1);
      EXPECT_EQ(std::string(entry.stored.substr(header, file.size())), text_of(file));
      EXPECT_EQ(static_cast<unsigned char>(entry.stored.back()), 0x03) << "ISLAST + ISLASTEMPTY";
    } else if (file.size() > 200) {
      EXPECT_LT(entry.stored.size(), file.size());
    }
  }
  EXPECT_GE(pngs, 1);
}

TEST(EmbeddedAssets, ScriptHashSourceIsTheDigestOfTheDecodedPageScript) {
  ASSERT_EQ(sodium_init() >= 0, true);
  const AssetSet& set = embedded_assets();
  const std::string index = text_of(*lookup_asset(set, "/index.html"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(index, m, std::regex(R"re(<script[^>]*\ssrc="([^"]+)")re")));
  const std::string key = m[1].str();
  const Bytes script = *lookup_asset(set, key);
  const auto source_of = [](const std::uint8_t* data, std::size_t n) {
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, data, n);
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
  };
  ASSERT_EQ(set.global_script_hashes.size(), 1u);
  const std::string& source = set.global_script_hashes[0];
  EXPECT_EQ(source.size(), 53u);
  EXPECT_EQ(source, source_of(script.data(), script.size()));
  auto stored = std::find_if(set.entries.begin(), set.entries.end(), [&](const AssetEntry& e) { return e.key == key; });
  ASSERT_NE(stored, set.entries.end());
  EXPECT_NE(source, source_of(reinterpret_cast<const std::uint8_t*>(stored->stored.data()), stored->stored.size()));
  // index.html names its script and style sheet by their exact keys.
  EXPECT_EQ(serve_page_request(set, "nimbrel://localhost" + key).content_type, "text/javascript");
}

TEST(EmbeddedAssets, DefaultWindowIconIsRaw32By32Rgba) {
  const RgbaImage icon = embedded_default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(icon.rgba[3], 0) << "top-left corner transparent";
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255) << "centre opaque";
  const fs::path file = fs::path(NIMBREL_SOURCE_DIR) / "icons" / "32x32.rgba";
  if (fs::exists(file)) {
    EXPECT_EQ(icon.rgba, read_file(file));
  }
}

}  // namespace
}  // namespace nim
