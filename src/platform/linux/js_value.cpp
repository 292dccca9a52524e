/*
 * Reads JavaScriptCore values into owned pointers, strings and JSON, turning a missing string or
 * an unconvertible value into an empty string or JSON null instead of an error.
 */
#include "platform/linux/js_value.h"

namespace nim::linux_backend {

GObjectPtr<JSCValue> js_property(JSCValue* object, const char* name) {
  return GObjectPtr<JSCValue>(jsc_value_object_get_property(object, name));
}

std::string js_string(JSCValue* value) {
  GCharPtr text(jsc_value_to_string(value));
  return text ? std::string(text.get()) : std::string();
}

Json js_json(JSCValue* value) {
  if (jsc_value_is_undefined(value)) return nullptr;
  GCharPtr text(jsc_value_to_json(value, 0));
  if (!text) return nullptr;
  // Parses with exceptions off, so malformed text yields a discarded value, which is returned as
  // null.
  Json out = Json::parse(text.get(), nullptr, false);
  return out.is_discarded() ? Json(nullptr) : out;
}

}  // namespace nim::linux_backend
