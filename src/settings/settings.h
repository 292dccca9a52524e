#pragma once
// The user's settings: one record, stored whole in settings.json.

#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "common/result.h"

namespace nim {

class App;

struct AppSettings {
  std::string api_key;
  std::string target_lang;
  std::string tone;
  std::string read_lang;
  std::string hotkey_write;
  std::string hotkey_read;
  bool enabled = true;

  bool operator==(const AppSettings&) const = default;
};

AppSettings default_settings();

// Strict reading of the file's text: object or array form, exact keys, no duplicate
// field, strict types, white space only around the value, no byte-order mark.
Result<AppSettings> settings_from_json(std::string_view text);
// Reading of a value already parsed from a page call; the message reaches the page.
Result<AppSettings> settings_from_value(const Json& value);

// Compact form (the answer of get_settings) and the pretty form (the file).
std::string settings_to_json(const AppSettings& s);
std::string settings_to_pretty_json(const AppSettings& s);

// JSON string literal with the settings file's escapes (raw UTF-8, \uXXXX only below U+0020).
std::string json_string_literal(std::string_view s);

// The path of settings.json, creating its folder; none when there is no config folder.
std::optional<std::string> settings_path(App& app);
AppSettings load_settings(App& app);  // never fails
Status store_settings(App& app, const AppSettings& s);

}  // namespace nim
