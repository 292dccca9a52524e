/*
 * Reads and writes the per-user Run registry value through the Registry interface. get opens the
 * Run key for reading and queries the value with a buffer that grows until it fits. set creates or
 * opens the key with full access, then either writes the program's quoted path with "--hidden" or
 * deletes the value. Once the key is open, set closes it on every path. registry_error_text turns
 * a failing code into the text returned in the Status.
 */
#include "app/run_key_autostart.h"

#include "common/text.h"

namespace nim {
namespace {

bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Every unpaired surrogate becomes U+FFFD, so the text is well-formed UTF-16.
std::u16string well_formed(const std::u16string& s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    // A high surrogate followed by a low one is copied as a pair, and both are consumed.
    if (is_high_surrogate(c) && i + 1 < s.size() && is_low_surrogate(s[i + 1])) {
      out += c;
      out += s[++i];
    } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
      out += u'\uFFFD';
    } else {
      out += c;
    }
  }
  return out;
}

bool is_text_type(std::uint32_t type) {
  return type == reg::kTypeSz || type == reg::kTypeExpandSz || type == reg::kTypeMultiSz;
}

}  // namespace

std::string registry_error_text(Registry& registry, std::uint32_t code) {
  std::u16string message = registry.system_message(code);
  // Every White_Space character lies in the BMP, so one code unit is one character here.
  while (!message.empty() && is_unicode_white_space(message.back())) message.pop_back();
  const std::string number = std::to_string(code);
  // With no message, the text still carries the number: code 1234 gives "Unknown error 1234 (os
  // error 1234)".
  const std::string text = message.empty() ? "Unknown error " + number : utf16_to_utf8(message);
  return text + " (os error " + number + ")";
}

std::vector<std::uint8_t> run_value_data(const std::u16string& program_path) {
  const std::u16string text = u"\"" + well_formed(program_path) + u"\" --hidden";
  std::vector<std::uint8_t> data;
  // For the path C:\a.exe the text is 19 code units, so the data is 40 bytes: two per unit, low
  // byte first, plus the two bytes of the NUL.
  data.reserve((text.size() + 1) * 2);
  for (const char16_t c : text) {
    data.push_back(static_cast<std::uint8_t>(c & 0xFF));
    data.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  data.push_back(0);  // the terminating NUL, counted in the size
  data.push_back(0);
  return data;
}

bool RunKeyAutostart::get() {
  reg::Key key = 0;
  if (registry_.open_key(reg::kCurrentUser, kRunKeyPath, reg::kKeyRead, key) != reg::kSuccess)
    return false;

  std::vector<std::uint8_t> buffer(kRunValueFirstRead);
  std::uint32_t type = reg::kTypeNone;
  std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
  std::uint32_t rc = registry_.query_value(key, kRunValueName, type, buffer.data(), size);
  // On kMoreData, size holds the length the value needs. The loop repeats because the value can
  // grow again between the two queries.
  while (rc == reg::kMoreData) {
    buffer.resize(size);
    size = static_cast<std::uint32_t>(buffer.size());
    rc = registry_.query_value(key, kRunValueName, type, buffer.data(), size);
  }
  registry_.close_key(key);
  // A missing key, a missing value or a non-text value all read as off.
  return rc == reg::kSuccess && is_text_type(type);
}

Status RunKeyAutostart::set(bool enabled) {
  reg::Key key = 0;
  const std::uint32_t created = registry_.create_key(reg::kCurrentUser, kRunKeyPath,
                                                     reg::kOptionNonVolatile, reg::kKeyAllAccess, key);
  if (created != reg::kSuccess) return err(registry_error_text(registry_, created));

  // Once the key is open, every failure closes it before returning the system's error text.
  const auto fail = [&](std::uint32_t code) -> Status {
    registry_.close_key(key);
    return err(registry_error_text(registry_, code));
  };

  if (enabled) {
    std::u16string program;
    if (const std::uint32_t rc = registry_.module_file_name(program); rc != reg::kSuccess) return fail(rc);
    const std::vector<std::uint8_t> data = run_value_data(program);
    if (const std::uint32_t rc = registry_.set_value(key, kRunValueName, reg::kTypeSz, data.data(),
                                                     static_cast<std::uint32_t>(data.size()));
        rc != reg::kSuccess)
      return fail(rc);
  } else {
    // A value that is not there is the wanted state; any other failure leaves the
    // program starting with the session, so the switch must hear of it.
    if (const std::uint32_t rc = registry_.delete_value(key, kRunValueName);
        rc != reg::kSuccess && rc != reg::kFileNotFound)
      return fail(rc);
  }
  registry_.close_key(key);
  return ok();
}

}  // namespace nim
