#pragma once

// The two clocks of the system: the wall clock that times on the wire and in
// storage are read from, and the monotonic clock with timers that waits,
// retries and idle times run on, injectable so tests move it by hand.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmoran::time {

// Milliseconds since the Unix epoch by the system clock; 0 before it.
std::int64_t wall_ms();

// The wall clock where a test sets the time: wall_ms unless given.
using WallClock = std::function<std::int64_t()>;

// Monotonic time with timers.
class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  [[nodiscard]] virtual Instant now() const = 0;
  // Calls `due` once `delay` has passed, from any thread; dropping the
  // handle cancels it.
  [[nodiscard]] virtual std::shared_ptr<void> call_after(Duration delay, std::function<void()> due) = 0;
};

// Blocks the calling thread until `delay` has passed on `clock` (for worker
// threads that pause between attempts).
void wait_blocking(Clock& clock, Clock::Duration delay);

// Asks `ready` every `interval` until it answers true or `limit` has passed
// on the steady clock; whether it did. For waiting on another process.
bool poll_until(const std::function<bool()>& ready, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(10));

// Holds the calling thread for `delay`, for a synchronous command that must
// pace what it sends; anything that runs on a loop waits on a Clock instead.
void pause(Clock::Duration delay);

// The steady clock, with its timers on `executor`.
std::shared_ptr<Clock> steady_clock(boost::asio::any_io_executor executor);

}  // namespace velmoran::time
