#pragma once

// The clocks authorization is judged by, injectable so tests move them: the
// wall clock for manifest expiry and the monotonic clock for deadlines and
// idle gaps; the shared latches and activity stamps of contexts and
// manifests; and the 128-bit values the ceiling draws (generations, host
// leases, action connections).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/time.hpp"

namespace quv::authorization {

using Instant = velmoran::time::Clock::Instant;
using Duration = velmoran::time::Clock::Duration;

// Milliseconds since 1970, 128 bits wide so a deadline never wraps.
__extension__ typedef unsigned __int128 UnixMillis;

struct Clocks {
  velmoran::time::WallClock wall;      // milliseconds since 1970; 0 before it
  std::function<Instant()> monotonic;  // never goes back
};

// time::wall_ms and the steady clock.
const std::shared_ptr<const Clocks>& system_clocks();

// Clocks that read a test's (or a timer-owning caller's) monotonic clock.
std::shared_ptr<const Clocks> clocks_of(velmoran::time::WallClock wall,
                                        std::shared_ptr<velmoran::time::Clock> monotonic);

// A flag that only ever goes from false to true.
class Latch {
 public:
  void set() { set_.store(true, std::memory_order_release); }
  [[nodiscard]] bool is_set() const { return set_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> set_{false};
};

// The monotonic time of the last use, shared by every holder. Any thread
// reads it; a use moves it only under its lock, after comparing.
class ActivityStamp {
 public:
  explicit ActivityStamp(Instant at) : at_(at.time_since_epoch().count()) {}
  // The gap from the stamp to `now`; none when the stamp is later.
  [[nodiscard]] Duration since(Instant now) const {
    const Instant at{Duration(at_.load(std::memory_order_acquire))};
    return now > at ? now - at : Duration::zero();
  }
  // `now` becomes the stamp unless the gap is longer than `limit`; whether it did.
  bool refresh_within(Instant now, Duration limit) {
    std::lock_guard lock(mutex_);
    if (since(now) > limit) return false;
    at_.store(now.time_since_epoch().count(), std::memory_order_release);
    return true;
  }

 private:
  std::mutex mutex_;
  std::atomic<Duration::rep> at_;
};

// 16 random bytes.
struct Id128 {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Id128&, const Id128&) = default;
};

Id128 random_id128();

// Hashes keyed by a random value of this process.
struct Id128Hash {
  std::size_t operator()(const Id128& id) const;
};

}  // namespace quv::authorization
