/*
 * Runs work on a new POSIX thread with a given stack size and then joins it. The Start record sits
 * on the caller's stack and stays valid because the caller joins before returning.
 */
#include "common/thread.h"

#include <pthread.h>

#include "common/files.h"

namespace nim {
namespace {

struct Start {
  std::string name;
  std::function<void()> work;
};

void* trampoline(void* p) {
  auto* start = static_cast<Start*>(p);
  // Linux thread names hold at most 15 bytes plus the NUL, and a longer name is rejected, so the
  // name is cut first.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->work();
  return nullptr;
}

}  // namespace

Status run_on_thread_with_stack(const std::string& name, std::size_t stack_bytes, std::function<void()> work) {
  Start start{name, std::move(work)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return err(system_error_text(rc));
  pthread_join(thread, nullptr);
  return ok();
}

}  // namespace nim
