#pragma once

// A bounded queue that many threads put into and one thread takes from,
// without a lock: a put claims a place with one atomic step and never
// waits for the taker, so a caller on a hot path is never put to sleep
// behind it. A full ring refuses the put at once. A put reads only what
// the putters write (the taker's count is read again only when the ring
// looks full), and the taker only reads the places, so a put's stores
// drain while its thread goes on instead of waiting for the taker's core.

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
  explicit Ring(std::size_t capacity) : capacity_(capacity), places_(new Place[capacity]) {}
  ~Ring() {
    take_all([](T&&) {});
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  [[nodiscard]] std::size_t capacity() const { return capacity_; }

  // Moves `value` in and true, or leaves it as it was and false when full.
  // `claimed` runs once the place is the put's and before it is filled:
  // the claim is a full barrier, so what it reads comes after the claim.
  template <class U, class Claimed>
  bool try_put(U&& value, Claimed&& claimed) {
    std::size_t at = put_at_.load(std::memory_order_relaxed);
    for (;;) {
      // Also true when `at` is older than the count seen (it wraps).
      // Acquire and release on the kept count too: a put that trusts a
      // count another putter read must see the taker's end of that place.
      if (at - taken_seen_.load(std::memory_order_acquire) >= capacity_) {
        const std::size_t taken = take_at_.load(std::memory_order_acquire);
        taken_seen_.store(taken, std::memory_order_release);
        if (static_cast<std::ptrdiff_t>(at - taken) < 0) {
          at = put_at_.load(std::memory_order_relaxed);  // other puts went ahead meanwhile
          continue;
        }
        if (at - taken >= capacity_) return false;
      }
      if (put_at_.compare_exchange_weak(at, at + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) break;
    }
    claimed();
    Place& place = places_[at % capacity_];
    ::new (static_cast<void*>(place.bytes)) T(std::forward<U>(value));
    place.filled.store(at + 1, std::memory_order_release);
    // The next place's lines were last read on the taker's core. Asked for
    // now, they come over while this thread goes on; filled cold, the
    // put's stores would hold up this thread's next atomic step until
    // they had come.
    for_writing(places_[(at + 1) % capacity_]);
    return true;
  }
  template <class U>
  bool try_put(U&& value) {
    return try_put(std::forward<U>(value), [] {});
  }

  // The taker only: every value filled in so far, oldest first, passed to
  // `each` as it leaves its place; how many. A claimed place not yet
  // filled holds back those after it.
  template <class Each>
  std::size_t take_all(Each&& each) {
    const std::size_t from = take_at_.load(std::memory_order_relaxed);
    std::size_t at = from;
    for (; place_filled(at); ++at) {
      T* value = std::launder(reinterpret_cast<T*>(places_[at % capacity_].bytes));
      each(std::move(*value));
      value->~T();
    }
    // The places are free for the next lap once the count says so.
    take_at_.store(at, std::memory_order_release);
    return at - from;
  }

  // Whether the oldest value is filled in: exact for the taker.
  [[nodiscard]] bool ready() const { return place_filled(take_at_.load(std::memory_order_relaxed)); }
  // How many places are claimed and not yet taken; exact for the taker
  // once the claims it counts are filled.
  [[nodiscard]] std::size_t size() const {
    return put_at_.load(std::memory_order_seq_cst) - take_at_.load(std::memory_order_acquire);
  }

 private:
  // `filled` holds the position it was last filled for, plus one: a value
  // left from an earlier lap never matches.
  struct alignas(kLine) Place {
    std::atomic<std::size_t> filled{0};
    alignas(T) unsigned char bytes[sizeof(T)];
  };
  static void for_writing(const Place& place) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&place);
    for (std::size_t line = 0; line < sizeof(Place); line += kLine) {
#if defined(__x86_64__)
      // PREFETCHW: a plain x86-64 build asks the compiler's prefetch for a
      // read, which would leave the line shared with the taker.
      asm volatile("prefetchw %0" : : "m"(bytes[line]));
#else
      __builtin_prefetch(bytes + line, 1);
#endif
    }
  }
  bool place_filled(std::size_t at) const {
    return places_[at % capacity_].filled.load(std::memory_order_acquire) == at + 1;
  }
  const std::size_t capacity_;
  std::unique_ptr<Place[]> places_;
  // The putters' line: the next place to claim, and the taker's count as
  // a putter last read it.
  alignas(kLine) std::atomic<std::size_t> put_at_{0};
  std::atomic<std::size_t> taken_seen_{0};
  alignas(kLine) std::atomic<std::size_t> take_at_{0};
};

}  // namespace velmoran::ring
