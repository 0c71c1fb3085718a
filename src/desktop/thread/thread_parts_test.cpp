/*
 * Runs timeout_millis over a table of inputs, each paired with the milliseconds it must give.
 */
#include "desktop/thread/thread_parts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmoran::desktop::thread {
namespace {

// 9.3e15 seconds would be 9.3e18 ms, just past the 64-bit maximum of about 9.22e18, so that case
// tests the clamp close to its edge.
TEST(TimeoutMillis, CutsTowardsZeroAndStaysInRange) {
  const struct {
    double seconds;
    std::int64_t ms;
  } cases[] = {
      {120, 120000},
      {1.9999, 1999},
      {0, 0},
      {-3, 0},
      {NAN, 0},
      {INFINITY, std::numeric_limits<std::int64_t>::max()},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {9.3e15, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(timeout_millis(c.seconds), c.ms) << c.seconds;
}

}  // namespace
}  // namespace velmoran::desktop::thread
