#pragma once
// Entry points called from C (GLib signals, D-Bus method tables, GSource callbacks, the
// X error handler) must not let an exception unwind into the C caller. Each one runs its
// body through `guarded`, which turns a failure into a line on standard error and the
// given fallback answer.

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "common/text.h"

namespace nim::linux_backend {

inline void report_callback_failure(const char* where, const std::exception_ptr& e) noexcept {
  try {
    std::fprintf(stderr, "nimbrel: %s\n", failure_text(std::string(where) + " failed", e).c_str());
  } catch (...) {
    std::fprintf(stderr, "nimbrel: %s failed\n", where);
  }
}

template <typename F>
void guarded(const char* where, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    report_callback_failure(where, std::current_exception());
  }
}

template <typename R, typename F>
R guarded(const char* where, R fallback, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    report_callback_failure(where, std::current_exception());
    return fallback;
  }
}

}  // namespace nim::linux_backend
