// Build-time tool: packs the page build's output folder into a C++ source file.
//
//   asset_pack <pages folder> <icon.rgba or "-"> <output.cpp>
//
// Every file becomes an entry keyed by its path below the folder ("/assets/index-x.js"),
// stored as a brotli stream with a 22-bit window: text files compressed at quality 11,
// PNG files (already compressed) as one uncompressed meta-block. Beside the entries: the
// hash source of the page script ('sha256-' + Base64 SHA-256 of the script that index.html
// loads) and the raw 32 × 32 RGBA default window icon (a drawn placeholder when no icon
// file is given).

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr int kWindowBits = 22;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "asset_pack: %s\n", message.c_str());
  std::exit(1);
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The window size that a stream header declares (RFC 7932, section 9.1).
int declared_window_bits(const Bytes& s) {
  if (s.empty()) return -1;
  const unsigned b = s[0] | (s.size() > 1 ? s[1] << 8 : 0);
  if ((b & 1) == 0) return 16;
  const unsigned n = (b >> 1) & 7;
  if (n != 0) return 17 + static_cast<int>(n);
  const unsigned m = (b >> 4) & 7;
  if (m == 1) return -1;  // large window
  return m == 0 ? 17 : 8 + static_cast<int>(m);
}

// Appends `count` bits of `value`, least significant first.
struct BitWriter {
  Bytes out;
  unsigned used = 0;  // bits used in the last byte
  void put(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      if (used == 0) out.push_back(0);
      out.back() |= static_cast<std::uint8_t>(((value >> i) & 1u) << used);
      used = (used + 1) % 8;
    }
  }
  void align() { used = 0; }
};

// One uncompressed meta-block holding `data` unchanged, then an empty last meta-block:
// the stored form is the file plus 4 bytes for files below 64 KiB.
Bytes uncompressed_stream(const Bytes& data) {
  if (data.empty() || data.size() > (1u << 24)) fail("an uncompressed entry must hold 1 byte to 16 MiB");
  BitWriter w;
  w.put(1, 1);                  // WBITS: not 16
  w.put(kWindowBits - 17, 3);   // WBITS = 17 + n
  w.put(0, 1);                  // ISLAST = 0
  const std::uint32_t mlen1 = static_cast<std::uint32_t>(data.size() - 1);
  unsigned nibbles = 4;
  while (nibbles < 6 && (mlen1 >> (4 * nibbles)) != 0) ++nibbles;
  w.put(nibbles - 4, 2);        // MNIBBLES
  w.put(mlen1, 4 * nibbles);    // MLEN - 1
  w.put(1, 1);                  // ISUNCOMPRESSED
  w.align();
  w.out.insert(w.out.end(), data.begin(), data.end());
  w.put(1, 1);                  // ISLAST
  w.put(1, 1);                  // ISLASTEMPTY
  return w.out;
}

Bytes compressed_stream(const Bytes& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  Bytes out(size);
  if (!BrotliEncoderCompress(11, kWindowBits, BROTLI_MODE_TEXT, data.size(), data.data(), &size, out.data()))
    fail("brotli compression failed");
  out.resize(size);
  return out;
}

bool is_png(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".png";
}

std::string base64(const std::uint8_t* data, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// A dark rounded square with a light gold ring, its corners transparent.
Bytes placeholder_icon() {
  Bytes px;
  px.reserve(32 * 32 * 4);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const int r = 6;
      const int cx = std::clamp(x, r, 31 - r), cy = std::clamp(y, r, 31 - r);
      const bool inside = (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
      const double d2 = (x - 15.5) * (x - 15.5) + (y - 15.5) * (y - 15.5);
      if (!inside) {
        px.insert(px.end(), {0, 0, 0, 0});
      } else if (d2 >= 6.5 * 6.5 && d2 <= 9.5 * 9.5) {
        px.insert(px.end(), {232, 196, 104, 255});
      } else {
        px.insert(px.end(), {28, 30, 46, 255});
      }
    }
  return px;
}

void write_array(std::ostream& out, const std::string& name, const Bytes& data) {
  out << "alignas(8) const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i % 24 == 0) out << "\n ";
    out << static_cast<unsigned>(data[i]) << ',';
  }
  out << "\n};\n";
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: asset_pack <pages folder> <icon.rgba or -> <output.cpp>");
  if (sodium_init() < 0) fail("libsodium did not start");
  const fs::path root = argv[1];
  const std::string icon_path = argv[2];
  const fs::path output = argv[3];
  if (!fs::is_directory(root)) fail("no pages folder " + root.string());

  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());

  std::ostringstream src;
  src << "// Generated by asset_pack from " << root.string() << "; do not edit.\n"
      << "#include \"shell/assets.h\"\n\nnamespace nim {\nnamespace {\n\n";

  struct Row {
    std::string key, array;
    std::size_t size;  // decoded
  };
  std::vector<Row> table;
  std::optional<Bytes> index_html;
  std::map<std::string, Bytes> decoded;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path& f = files[i];
    std::string key = "/" + fs::relative(f, root).generic_string();
    const Bytes data = read_file(f);
    const Bytes stored = is_png(f) ? uncompressed_stream(data) : compressed_stream(data);
    if (declared_window_bits(stored) != kWindowBits) fail(key + ": the stream does not declare a 22-bit window");
    const std::string name = "kEntry" + std::to_string(i);
    write_array(src, name, stored);
    table.push_back({key, name, data.size()});
    decoded[key] = data;
    std::fprintf(stderr, "asset_pack: %s %zu -> %zu\n", key.c_str(), data.size(), stored.size());
  }
  auto index = decoded.find("/index.html");
  if (index == decoded.end()) fail("the pages folder has no index.html");

  // The page script: the module script that index.html loads.
  std::string hash_source;
  const std::string html(index->second.begin(), index->second.end());
  std::smatch m;
  if (std::regex_search(html, m, std::regex(R"re(<script[^>]*\ssrc="([^"]+)")re"))) {
    std::string key = m[1].str();
    if (key.rfind("./", 0) == 0) key.erase(0, 1);
    if (key.empty() || key[0] != '/') key = "/" + key;
    auto script = decoded.find(key);
    if (script == decoded.end()) fail("index.html loads " + key + ", which the folder does not hold");
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, script->second.data(), script->second.size());
    hash_source = "'sha256-" + base64(digest, sizeof digest) + "'";
  }

  Bytes icon = icon_path == "-" ? placeholder_icon() : read_file(icon_path);
  if (icon.size() != 32 * 32 * 4) fail("the window icon must be 4096 bytes of 32 x 32 RGBA");
  write_array(src, "kIcon", icon);

  src << "\n}  // namespace\n\nconst AssetSet& embedded_assets() {\n"
      << "  static const AssetSet set = [] {\n    AssetSet s;\n";
  for (const Row& row : table)
    src << "    s.entries.push_back({" << cpp_string(row.key) << ", std::string_view(reinterpret_cast<const char*>("
        << row.array << "), sizeof " << row.array << "), " << row.size << "});\n";
  if (!hash_source.empty()) src << "    s.global_script_hashes.push_back(" << cpp_string(hash_source) << ");\n";
  src << "    return s;\n  }();\n  return set;\n}\n\n"
      << "RgbaImage embedded_default_window_icon() {\n"
      << "  return RgbaImage{32, 32, std::vector<std::uint8_t>(kIcon, kIcon + sizeof kIcon)};\n}\n\n"
      << "}  // namespace nim\n";

  // Written only when it changed, so an unchanged page build recompiles nothing.
  const std::string text = src.str();
  std::ifstream old(output, std::ios::binary);
  if (old && std::string(std::istreambuf_iterator<char>(old), {}) == text) return 0;
  old.close();
  fs::create_directories(output.parent_path());
  std::ofstream out(output, std::ios::binary);
  out << text;
  if (!out) fail("cannot write " + output.string());
  return 0;
}
