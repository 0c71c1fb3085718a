/*
 * Hands a fixed number of permits to waiters in order of arrival. A returned permit goes straight
 * to the front waiter and raises free_ just when nobody waits, so a newcomer cannot overtake the
 * queue. The mutex of the slots and that of a waiter are never held together.
 */
#include "agent/codemode/slots.hpp"

#include <algorithm>

namespace velmoran::agent::codemode {

void VmPermit::release() {
  // The pointer is cleared first, so a second release, such as the destructor's, does nothing.
  if (slots_) std::exchange(slots_, nullptr)->give_back();
}

bool VmSlots::Waiter::granted() const {
  std::lock_guard lock(mutex_);
  return granted_;
}

void VmSlots::enqueue(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mutex_);
    if (free_ == 0 || !queue_.empty()) {
      queue_.push_back(waiter);
      return;
    }
    --free_;
  }
  std::lock_guard lock(waiter->mutex_);
  // wake_ is not called here; the caller checks after enqueue() returns.
  waiter->granted_ = true;
}

VmPermit VmSlots::take(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(waiter->mutex_);
  if (!waiter->granted_) return VmPermit();
  waiter->granted_ = false;
  return VmPermit(this);
}

void VmSlots::leave(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = std::ranges::find(queue_, waiter); it != queue_.end()) {
      queue_.erase(it);
      return;
    }
  }
  // Granted meanwhile: the permit goes to the next in line.
  take(waiter);
}

void VmSlots::give_back() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      ++free_;
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  {
    std::lock_guard lock(next->mutex_);
    next->granted_ = true;
  }
  // No lock is held, so wake_ may call take().
  next->wake_();
}

VmSlots& vm_slots() {
  static VmSlots slots(kVmSlots);
  return slots;
}

}  // namespace velmoran::agent::codemode
