/*
 * Paces blocking retries by counting tries and the time passed on the given clock, and hands out
 * one lazily made clock shared by its callers.
 */
#include "base/retry.hpp"

#include "base/loops.hpp"

namespace velmoran::time {

Retry::Retry(Clock& clock, Plan plan) : clock_(clock), plan_(std::move(plan)), start_(clock.now()) {}

bool Retry::next() {
  if (tried_ > 0) {
    if (plan_.tries > 0 && tried_ >= plan_.tries) return false;
    // Checked before the pause, so the last try may start up to one pause past the limit.
    if (plan_.limit && clock_.now() - start_ > *plan_.limit) return false;
  }
  if ((tried_ > 0 || plan_.pause_first) && plan_.pause > Clock::Duration::zero()) wait_blocking(clock_, plan_.pause);
  ++tried_;
  return true;
}

std::shared_ptr<Clock> process_clock() {
  static async::LoopPool timers(1);
  static const std::shared_ptr<Clock> clock = steady_clock(timers.next());
  return clock;
}

}  // namespace velmoran::time
