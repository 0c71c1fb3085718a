#pragma once

// Blocking steps tried again until they succeed, paced on the injectable
// clock so tests move it by hand instead of sleeping.

#include <memory>
#include <optional>

#include "base/time.hpp"

namespace velmoran::time {

// The pacing of a blocking step tried until it succeeds:
//   for (time::Retry tries(clock, {.pause = 40ms, .tries = 3}); tries.next();)
//     if (step()) break;
// Between tries it waits the pause on the clock; it gives up after `tries`
// tries (0: no count) or, with a `limit`, once more than that has passed
// since it was made. With `pause_first` the first try waits a pause too.
class Retry {
 public:
  struct Plan {
    Clock::Duration pause{};
    int tries = 0;
    std::optional<Clock::Duration> limit;
    bool pause_first = false;
  };
  Retry(Clock& clock, Plan plan);
  // Whether to try (again), once the pause before it has passed.
  bool next();
  [[nodiscard]] Clock::Duration pause() const { return plan_.pause; }
  // A step told to come back more slowly sets the pauses after it.
  void set_pause(Clock::Duration pause) { plan_.pause = pause; }

 private:
  Clock& clock_;
  Plan plan_;
  Clock::Instant start_;
  int tried_ = 0;
};

// The steady clock with its timers on a thread of the process's own, for
// blocking callers with no runtime of their own.
std::shared_ptr<Clock> process_clock();

}  // namespace velmoran::time
