#pragma once
// Values of the pages' JavaScript (JavaScriptCore) read into the program's own types.

#include <string>

#include <jsc/jsc.h>

#include "common/json_text.h"
#include "platform/linux/gobject_ptr.h"

namespace nim::linux_backend {

// The property `name` of the object `object` (undefined when it has none).
GObjectPtr<JSCValue> js_property(JSCValue* object, const char* name);

// The value's text as JavaScript's String() gives it.
std::string js_string(JSCValue* value);

// The value as JSON; null for undefined and for a value that has no JSON form.
Json js_json(JSCValue* value);

}  // namespace nim::linux_backend
