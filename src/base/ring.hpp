#pragma once

// A bounded queue that many threads put into and one thread takes from,
// without a lock: a put claims a place with one atomic step and never
// waits for the taker, so a caller on a hot path is never put to sleep
// behind it. A full ring refuses the put at once. Each place carries its
// own turn counter, so a put that has claimed its place but not yet
// filled it holds back only the taker, never another put.

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace velmoran::ring {

// One cache line: the putters' and the taker's counters, and neighbouring
// places, kept apart so that neither side's writes evict the other's.
inline constexpr std::size_t kLine = 64;

template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : capacity_(capacity), places_(new Place[capacity]) {
    for (std::size_t i = 0; i < capacity; ++i) places_[i].turn.store(i, std::memory_order_relaxed);
  }
  ~Ring() {
    take_all([](T&&) {});
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  [[nodiscard]] std::size_t capacity() const { return capacity_; }

  // Moves `value` in and true, or leaves it as it was and false when full.
  template <class U>
  bool try_put(U&& value) {
    std::size_t at = put_at_.load(std::memory_order_relaxed);
    for (;;) {
      Place& place = places_[at % capacity_];
      const std::size_t turn = place.turn.load(std::memory_order_acquire);
      const auto ahead = static_cast<std::ptrdiff_t>(turn - at);
      if (ahead == 0) {
        if (put_at_.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
          ::new (static_cast<void*>(place.bytes)) T(std::forward<U>(value));
          place.turn.store(at + 1, std::memory_order_release);
          return true;
        }
      } else if (ahead < 0) {
        return false;  // the place still holds a value from one lap ago
      } else {
        at = put_at_.load(std::memory_order_relaxed);
      }
    }
  }

  // The taker only: every value put and filled in so far, oldest first,
  // passed to `each` as it leaves its place; how many.
  template <class Each>
  std::size_t take_all(Each&& each) {
    std::size_t taken = 0;
    std::size_t at = take_at_.load(std::memory_order_relaxed);
    for (;; ++at, ++taken) {
      Place& place = places_[at % capacity_];
      if (place.turn.load(std::memory_order_acquire) != at + 1) break;
      T* value = std::launder(reinterpret_cast<T*>(place.bytes));
      each(std::move(*value));
      value->~T();
      place.turn.store(at + capacity_, std::memory_order_release);
    }
    take_at_.store(at, std::memory_order_release);
    return taken;
  }

  // Whether a value is filled in and waits: exact for the taker, a hint
  // for anyone else.
  [[nodiscard]] bool ready() const {
    const std::size_t at = take_at_.load(std::memory_order_acquire);
    return places_[at % capacity_].turn.load(std::memory_order_acquire) == at + 1;
  }
  // How many places are claimed and not yet taken; a hint while puts go on.
  [[nodiscard]] std::size_t size() const {
    const std::size_t taken = take_at_.load(std::memory_order_acquire);
    const std::size_t put = put_at_.load(std::memory_order_relaxed);
    return put > taken ? put - taken : 0;
  }

 private:
  struct alignas(kLine) Place {
    std::atomic<std::size_t> turn;
    alignas(T) unsigned char bytes[sizeof(T)];
  };
  const std::size_t capacity_;
  std::unique_ptr<Place[]> places_;
  alignas(kLine) std::atomic<std::size_t> put_at_{0};
  alignas(kLine) std::atomic<std::size_t> take_at_{0};
};

}  // namespace velmoran::ring
