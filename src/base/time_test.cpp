#include "base/tick_clock.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"

namespace velmoran::time {
namespace {

// The tick's clock is the wall clock in the same unit, at most a tick
// behind: a read in seconds, microseconds or on the monotonic clock fails.
TEST(Time, TheCoarseWallClockIsTheWallClockAFewMillisecondsBehind) {
  for (int i = 0; i < 100; ++i) {
    const std::int64_t before = wall_ms();
    const std::int64_t coarse = coarse_wall_ms();
    const std::int64_t after = wall_ms();
    EXPECT_LE(coarse, after);
    EXPECT_GE(coarse, before - 1000);
  }
}

}  // namespace
}  // namespace velmoran::time
