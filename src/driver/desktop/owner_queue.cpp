#include "driver/desktop/owner_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace quv::desktop {

OwnerQueue::OwnerQueue() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

OwnerQueue::~OwnerQueue() {
  if (wake_ >= 0) ::close(wake_);
}

void OwnerQueue::wake() {
  const std::uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) < 0) {}
}

std::pair<std::deque<std::function<void()>>, bool> OwnerQueue::take() {
  std::lock_guard lock(mutex_);
  return {std::exchange(commands_, {}), stopping_};
}

void OwnerQueue::drain_wake() {
  std::uint64_t count = 0;
  if (::read(wake_, &count, sizeof count) < 0) {}
}

void OwnerQueue::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
}

void OwnerQueue::end() {
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    left.swap(commands_);
  }
  for (auto& command : left) command();
}

}  // namespace quv::desktop
