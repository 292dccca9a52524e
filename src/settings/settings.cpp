#include "settings/settings.h"

#include <array>
#include <cerrno>
#include <cstdio>

#include "common/files.h"
#include "common/text.h"
#include "shell/app.h"

namespace nim {
namespace {

constexpr std::array<std::string_view, 7> kFieldNames = {"api_key",      "target_lang", "tone",   "read_lang",
                                                         "hotkey_write", "hotkey_read", "enabled"};
constexpr std::size_t kEnabled = 6;

// The file is a few hundred bytes; a load reads no more than this, and a store that would
// write more is refused, so that what is stored is always read back.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

std::string* text_field(AppSettings& s, std::size_t i) {
  switch (i) {
    case 0: return &s.api_key;
    case 1: return &s.target_lang;
    case 2: return &s.tone;
    case 3: return &s.read_lang;
    case 4: return &s.hotkey_write;
    case 5: return &s.hotkey_read;
    default: return nullptr;
  }
}

int field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i)
    if (kFieldNames[i] == key) return static_cast<int>(i);
  return -1;
}

// A value assigned to field i: checks its type and stores it.
Status assign(AppSettings& s, std::size_t i, const Json& v) {
  if (i == kEnabled) {
    if (!v.is_boolean()) return err(invalid_type(v, "a boolean"));
    s.enabled = v.get<bool>();
  } else {
    if (!v.is_string()) return err(invalid_type(v, "a string"));
    *text_field(s, i) = v.get<std::string>();
  }
  return ok();
}

// SAX reader of the file's text. Skipped members are never built into values, so deep
// nesting costs no stack; the parser itself keeps its nesting on the heap.
class SettingsSax final : public nlohmann::json_sax<Json> {
 public:
  AppSettings record = default_settings();
  bool failed = false;

  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool string(string_t& v) override { return scalar(Json(v)); }
  bool binary(binary_t&) override { return fail(); }

  bool start_object(std::size_t) override { return open(Shape::Object); }
  bool start_array(std::size_t) override { return open(Shape::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;  // inside a skipped value
    const int idx = field_index(k);
    if (idx < 0) {
      current_ = -1;
      return true;
    }
    if (seen_[static_cast<std::size_t>(idx)]) return fail();  // duplicate field
    seen_[static_cast<std::size_t>(idx)] = true;
    current_ = idx;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail();
  }

 private:
  enum class Shape { None, Object, Array };

  bool fail() {
    failed = true;
    return false;
  }

  // The field that the value met at depth 1 belongs to, or -1 to skip it.
  int target() {
    if (top_ == Shape::Object) return current_;
    if (next_element_ >= kFieldNames.size()) return -2;  // too many elements
    return static_cast<int>(next_element_++);
  }

  bool scalar(const Json& v) {
    if (depth_ == 0) return fail();  // neither object nor array
    if (depth_ > 1) return true;
    const int t = target();
    if (t == -2) return fail();
    if (t < 0) return true;
    return assign(record, static_cast<std::size_t>(t), v) ? true : fail();
  }

  bool open(Shape shape) {
    if (depth_ == 0) {
      top_ = shape;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      const int t = target();
      if (t == -2) return fail();
      if (t >= 0) return fail();  // a field never holds an array or object
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  Shape top_ = Shape::None;
  std::size_t depth_ = 0;
  int current_ = -1;
  std::size_t next_element_ = 0;
  std::array<bool, 7> seen_{};
};

void append_member(std::string& out, std::string_view key, const std::string& value_json, bool pretty,
                   bool first) {
  if (!first) out += ',';
  if (pretty) out += "\n  ";
  out += json_string_literal(key);
  out += pretty ? ": " : ":";
  out += value_json;
}

std::string write(const AppSettings& s, bool pretty) {
  std::string out = "{";
  AppSettings copy = s;
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    const std::string value = i == kEnabled ? (s.enabled ? "true" : "false") : json_string_literal(*text_field(copy, i));
    append_member(out, kFieldNames[i], value, pretty, i == 0);
  }
  if (pretty) out += '\n';
  out += '}';
  return out;
}

}  // namespace

AppSettings default_settings() {
  return AppSettings{"", "Inglés", "casual", "Español", "ctrl+alt+t", "ctrl+alt+s", true};
}

std::string json_string_literal(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

Result<AppSettings> settings_from_json(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return err("byte-order mark");
  // The JSON reader takes a NUL byte for the end of the text: what follows would go unseen.
  // No valid JSON text holds one (control characters in strings must be escaped).
  if (text.find('\0') != std::string_view::npos) return err("NUL byte");
  SettingsSax sax;
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, true);
  if (!parsed || sax.failed) return err("invalid settings");
  return sax.record;
}

Result<AppSettings> settings_from_value(const Json& value) {
  AppSettings s = default_settings();
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) {
      const int idx = field_index(key);
      if (idx < 0) continue;
      if (Status st = assign(s, static_cast<std::size_t>(idx), v); !st) return std::move(st).take_error();
    }
    return s;
  }
  if (value.is_array()) {
    std::size_t i = 0;
    for (const auto& v : value) {
      if (i >= kFieldNames.size()) break;
      if (Status st = assign(s, i, v); !st) return std::move(st).take_error();
      ++i;
    }
    if (value.size() > kFieldNames.size())
      return err("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    return s;
  }
  return err(invalid_type(value, "struct AppSettings"));
}

std::string settings_to_json(const AppSettings& s) { return write(s, false); }
std::string settings_to_pretty_json(const AppSettings& s) { return write(s, true); }

std::optional<std::string> settings_path(App& app) {
  Result<std::string> dir = app.config_dir();
  if (!dir) return std::nullopt;
  (void)create_private_directory(*dir);  // a failure shows up when the file is opened
  return *dir + "/settings.json";
}

AppSettings load_settings(App& app) {
  const auto path = settings_path(app);
  if (!path) return default_settings();
  Result<std::string> text = read_regular_file(*path, kMaxSettingsBytes);
  if (!text || !is_valid_utf8(*text)) return default_settings();
  Result<AppSettings> read = settings_from_json(*text);
  return read ? std::move(read).value() : default_settings();
}

Status store_settings(App& app, const AppSettings& s) {
  const auto path = settings_path(app);
  if (!path) return err("no config dir");
  std::string text = settings_to_pretty_json(s);
  if (text.size() > kMaxSettingsBytes) return err(system_error_text(EFBIG));
  return replace_file(*path, text);
}

}  // namespace nim
