#pragma once
// UTF-8, UTF-16 and Unicode white-space helpers.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace nim {

// `what`, followed by ": " and the exception's own text when it is a std::exception.
std::string failure_text(std::string_view what, const std::exception_ptr& e);

bool is_valid_utf8(std::string_view s);
// Invalid byte sequences become U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view s);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view s);
// Length in UTF-16 code units (what a page's String.length reports).
std::size_t utf16_length(std::string_view utf8);

// Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// Removes Unicode White_Space from both ends.
std::string_view trim_unicode_ws(std::string_view s);
// Empty once Unicode white space is removed from both ends.
bool is_blank(std::string_view s);
// Appends `byte` as two upper-case hexadecimal digits.
void append_hex(std::string& out, unsigned char byte);
// The text without its NUL characters: a field cannot hold one, and a paste would stop at it.
std::string without_nul(std::string s);

}  // namespace nim
