/*
 * Makes, joins and detaches POSIX threads directly, because std::thread cannot be given a stack
 * size. The thread's name and entry travel in a heap object that the new thread takes over.
 */
#include "agent/session/worker_thread.hpp"

#include <pthread.h>

#include <cstring>

namespace velmoran::agent::session::detail {

namespace {

struct Start {
  std::string name;
  std::function<void()> entry;
};

void* run(void* arg) {
  // Takes back the ownership start_named_thread released, so the object is freed once the entry
  // returns.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  pthread_setname_np(pthread_self(), start->name.c_str());
  start->entry();
  return nullptr;
}

}  // namespace

Result<unsigned long> start_named_thread(const char* name, std::size_t stack, std::function<void()> entry) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack);
  auto start = std::make_unique<Start>(Start{name, std::move(entry)});
  pthread_t thread{};
  // The pointer stays owned here until creation succeeds, so a failure frees it.
  if (rc == 0) rc = pthread_create(&thread, &attr, run, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(system_error("start the codemode thread", rc));
  start.release();  // the thread owns it now
  return static_cast<unsigned long>(thread);
}

void join_thread(unsigned long thread) { pthread_join(static_cast<pthread_t>(thread), nullptr); }

void detach_thread(unsigned long thread) { pthread_detach(static_cast<pthread_t>(thread)); }

}  // namespace velmoran::agent::session::detail
