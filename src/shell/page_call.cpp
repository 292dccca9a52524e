/*
 * Turns one call's argument object into typed values. Each typed take calls value, passes its
 * failure on unchanged, then checks the JSON kind and converts. Every failure text goes through
 * reject to argument_rejection, which joins the command, the key and a reason from
 * missing_key_reason, bytes_payload_reason or invalid_type.
 */
#include "shell/page_call.h"

#include <limits>

namespace nim {

std::string argument_rejection(std::string_view command, std::string_view key, std::string_view reason) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

Result<const Json*> CallArgs::value(std::string_view key) const {
  // The bytes check comes first, so a bytes-payload call reports the bytes reason even for a key
  // that is also absent. Arguments that are not an object count as a missing key.
  if (bytes_) return err(reject(key, bytes_payload_reason(command_, key)));
  if (!args_.is_object()) return err(reject(key, missing_key_reason(command_, key)));
  auto it = args_.find(key);
  if (it == args_.end()) return err(reject(key, missing_key_reason(command_, key)));
  return &*it;
}

Result<std::string> CallArgs::string(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::move(v).take_error();
  if (!(*v)->is_string()) return err(reject(key, invalid_type(**v, "a string")));
  return (*v)->get<std::string>();
}

Result<bool> CallArgs::boolean(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::move(v).take_error();
  if (!(*v)->is_boolean()) return err(reject(key, invalid_type(**v, "a boolean")));
  return (*v)->get<bool>();
}

Result<double> CallArgs::f64(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::move(v).take_error();
  if (!(*v)->is_number()) return err(reject(key, invalid_type(**v, "f64")));
  return (*v)->get<double>();
}

Result<std::uint32_t> CallArgs::u32(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::move(v).take_error();
  const Json& j = **v;
  // Accepts unsigned values and non-negative signed ones, then bounds the result. -1 fails the
  // sign test, and 4294967296 passes it but exceeds the 32-bit maximum; both fall through to the
  // u32 rejection.
  if (j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0)) {
    const auto n = j.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  return err(reject(key, invalid_type(j, "u32")));
}

}  // namespace nim
