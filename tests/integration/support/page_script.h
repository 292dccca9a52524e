#pragma once
// Script run in a page of a shell under test, from a thread other than its main loop.

#include <chrono>
#include <string>

#include "common/json_text.h"
#include "common/result.h"

namespace nim::linux_backend {
class GtkShell;
}

namespace nim::testing_support {

// Runs `body` as the body of an async function in the page of window `label` and gives its
// result as JSON (null for undefined), or the text of the exception it threw. Fails when
// the page has not answered within `bound`.
Result<Json> run_page_script(linux_backend::GtkShell& shell, const std::string& label, const std::string& body,
                             std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace nim::testing_support
