/*
 * Decodes and encodes UTF-8 by hand for validation, lossy repair, UTF-16 conversion and UTF-16
 * length, and trims Unicode white space from both ends of a view. All of these share one strict
 * decoder. It rejects overlong forms, surrogates and values past U+10FFFF by narrowing the allowed
 * range of the second byte. It also reports how many bytes an invalid sequence spans, so that
 * callers skip it as one unit. The remaining helpers build exception text, strip NUL characters
 * and write hex digits.
 */
#include "common/text.h"

#include <cstdint>

namespace nim {
namespace {

// Decodes one code point at s[i]; returns its length, or 0 for an invalid sequence
// (then `bad` is the length of the maximal invalid subpart to skip).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only encode values below 0x80, and F5 and above would pass U+10FFFF, so
  // neither starts a sequence.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
    // The narrowed second-byte ranges reject overlongs (E0 below A0, F0 below 90), surrogates (ED
    // above 9F) and values over U+10FFFF (F4 above 8F). From the third byte on, the range is
    // 80..BF again.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return 0;
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    // `bad` covers the lead byte and every continuation accepted so far. For E2 82 41 it is 2, so
    // the 41 is decoded afresh.
    bad = k + 1;
  }
  (void)min;
  return len;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // The encoded length follows the value: 1 byte below 0x80, 2 below 0x800, 3 below 0x10000,
    // else 4.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the code point that ends just before `end`, for trimming from the back.
std::size_t decode_back(std::string_view s, std::size_t end, char32_t& cp) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t bad;
  const std::size_t n = decode(s, start, cp, bad);
  if (n == 0 || start + n != end) {
    cp = 0xFFFD;  // not white space
    return 1;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t bad;
    const std::size_t n = decode(s, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t bad;
    const std::size_t n = decode(s, i, cp, bad);
    if (n == 0) {
      append_utf8(out, 0xFFFD);
      // Example: 61 E2 82 62 gives "a", one U+FFFD for E2 82, then "b".
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return out;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t bad;
    const std::size_t n = decode(s, i, cp, bad);
    if (n == 0) {
      // An invalid subpart counts as one unit, matching the single U+FFFD that utf8_lossy writes
      // for it. Code points above U+FFFF need a surrogate pair, so they count as 2.
      units += 1;
      i += bad;
    } else {
      units += cp >= 0x10000 ? 2 : 1;
      i += n;
    }
  }
  return units;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_ws(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    std::size_t bad;
    const std::size_t n = decode(s, begin, cp, bad);
    // Invalid bytes at the front stop the trim like any other character that is not white space.
    if (n == 0 || !is_unicode_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    char32_t cp;
    const std::size_t n = decode_back(s, end, cp);
    if (!is_unicode_white_space(cp)) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim_unicode_ws(s).empty(); }

std::string without_nul(std::string s) {
  std::erase(s, '\0');
  return s;
}

std::string failure_text(std::string_view what, const std::exception_ptr& e) {
  try {
    // The exception_ptr is rethrown in order to read its text; an exception not derived from
    // std::exception gives `what` alone.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string(what) + ": " + ex.what();
  } catch (...) {
    return std::string(what);
  }
}

void append_hex(std::string& out, unsigned char byte) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

}  // namespace nim
