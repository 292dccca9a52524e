#pragma once
// A thread with a chosen stack size and name, for work that needs a large stack.

#include <cstddef>
#include <functional>
#include <string>

#include "common/result.h"

namespace nim {

// Runs `work` on a new thread and waits for it. Fails with the system's error when the
// thread cannot be created; `work` itself must not throw.
Status run_on_thread_with_stack(const std::string& name, std::size_t stack_bytes, std::function<void()> work);

}  // namespace nim
