#pragma once
// Shared by the fuzz targets: the entry point's input as text, and a check that stops the
// run (so libFuzzer keeps the input) when a property of the code under test fails.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace nim::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each line feed into at most `n` fields; the last keeps the rest.
inline std::vector<std::string_view> fields(std::string_view text, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const std::size_t eol = text.find('\n');
    if (eol == std::string_view::npos) break;
    out.push_back(text.substr(0, eol));
    text.remove_prefix(eol + 1);
  }
  out.push_back(text);
  while (out.size() < n) out.emplace_back();
  return out;
}

#define NIM_FUZZ_CHECK(condition)                                                       \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

}  // namespace nim::fuzz
