#include "base/threads.hpp"

#include <pthread.h>

#include <memory>

namespace velmoran::threads {

namespace {

struct Start {
  std::string name;
  std::function<void()> entry;
};

void* run(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->entry();
  return nullptr;
}

}  // namespace

Result<void> start_detached(std::string name, std::function<void()> entry, std::size_t stack) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = stack == 0 ? 0 : pthread_attr_setstacksize(&attr, stack);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(entry)});
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(system_error("start a thread", rc));
  start.release();  // the thread owns it now
  return {};
}

}  // namespace velmoran::threads
