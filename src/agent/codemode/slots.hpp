#pragma once

// How many codemode scripts may run at once in this process: a counting
// semaphore whose permits go to waiters in the order they came.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace velmoran::agent::codemode {

class VmSlots;

// One slot, given back when the permit is dropped.
class VmPermit {
 public:
  VmPermit() = default;
  VmPermit(VmPermit&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
  VmPermit& operator=(VmPermit&& other) noexcept {
    if (this != &other) {
      release();
      slots_ = std::exchange(other.slots_, nullptr);
    }
    return *this;
  }
  VmPermit(const VmPermit&) = delete;
  VmPermit& operator=(const VmPermit&) = delete;
  ~VmPermit() { release(); }
  [[nodiscard]] bool held() const { return slots_ != nullptr; }
  void release();

 private:
  friend class VmSlots;
  explicit VmPermit(VmSlots* slots) : slots_(slots) {}
  VmSlots* slots_ = nullptr;
};

class VmSlots {
 public:
  explicit VmSlots(std::size_t permits) : free_(permits) {}

  // A place in the queue. `wake` runs (from any thread) once the permit is
  // there.
  class Waiter {
   public:
    explicit Waiter(std::function<void()> wake) : wake_(std::move(wake)) {}
    [[nodiscard]] bool granted() const;

   private:
    friend class VmSlots;
    mutable std::mutex mutex_;
    bool granted_ = false;
    std::function<void()> wake_;
  };

  // Queues the waiter; a free permit goes to it at once.
  void enqueue(const std::shared_ptr<Waiter>& waiter);
  // The permit of a granted waiter; none before.
  VmPermit take(const std::shared_ptr<Waiter>& waiter);
  // A waiter that gives up leaves the queue; a permit it was given goes on.
  void leave(const std::shared_ptr<Waiter>& waiter);

 private:
  friend class VmPermit;
  void give_back();

  std::mutex mutex_;
  std::size_t free_;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// The process's one set of slots: 32 scripts at once.
VmSlots& vm_slots();
inline constexpr std::size_t kVmSlots = 32;

}  // namespace velmoran::agent::codemode
