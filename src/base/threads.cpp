#include "base/threads.hpp"

#include <pthread.h>

#include <memory>
#include <system_error>
#include <thread>

namespace velmoran::threads {

Result<void> start_detached(const std::string& name, std::function<void()> work) {
  try {
    std::thread thread([name = name.substr(0, 15), work = std::move(work)]() mutable {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      work();
    });
    thread.detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

}  // namespace velmoran::threads
