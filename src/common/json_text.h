#pragma once
// The JSON reader's short descriptions of values, as they appear in rejection texts:
// "invalid type: string \"x\", expected a string".

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nim {

using Json = nlohmann::json;
// Keeps members in insertion order (request bodies with a fixed member order).
using OrderedJson = nlohmann::ordered_json;

// null; boolean `true`; integer `5`; floating point `1.5`; string "x"; sequence; map.
std::string describe_json_value(const Json& v);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_type(std::string_view found_description, std::string_view expected);
// A string written the way the reader quotes it in its messages.
std::string quote_for_message(std::string_view s);
// JSON text for a value, UTF-8 kept raw; invalid UTF-8 in strings becomes U+FFFD.
std::string to_json_text(const Json& v);

}  // namespace nim
