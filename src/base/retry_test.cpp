/*
 * Pins down the exact clock times at which tries start, for plans with a count, a time limit, a
 * leading pause or no pause at all. A second test changes the pause from inside the loop, and a
 * third polls a condition until it holds or time runs out.
 */
#include "base/retry.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/test_support.hpp"

namespace velmoran::time {
namespace {

using namespace std::chrono_literals;

TEST(Retry, TriesPausesAndLimitsOnTheClock) {
  struct Case {
    const char* name;
    Retry::Plan plan;
    std::size_t succeeds_on;  // 0: never
    std::vector<Clock::Duration> tried_at;  // from the start
  };
  const Case cases[] = {
      {"spent", {.pause = 40ms, .tries = 3}, 0, {0ms, 40ms, 80ms}},
      {"second try", {.pause = 40ms, .tries = 3}, 2, {0ms, 40ms}},
      {"first try", {.pause = 40ms, .tries = 3}, 1, {0ms}},
      // A pause still begins at the limit itself; none once it has passed.
      {"limit", {.pause = 3s, .limit = 6s}, 0, {0s, 3s, 6s, 9s}},
      {"pause first", {.pause = 3s, .limit = 10s, .pause_first = true}, 0, {3s, 6s, 9s, 12s}},
      {"no pause", {.tries = 2}, 0, {0s, 0s}},
  };
  for (const auto& c : cases) {
    test_support::ManualClock clock(true);
    const auto start = clock.now();
    std::vector<Clock::Duration> tried_at;
    for (Retry tries(clock, c.plan); tries.next();) {
      tried_at.push_back(clock.now() - start);
      // With 0 this never breaks, as the size is at least 1 here; next() then has to end the loop.
      if (tried_at.size() == c.succeeds_on) break;
    }
    EXPECT_EQ(tried_at, c.tried_at) << c.name;
  }
}

TEST(Retry, AStepLengthensThePausesAfterIt) {
  test_support::ManualClock clock(true);
  const auto start = clock.now();
  std::vector<Clock::Duration> tried_at;
  for (Retry tries(clock, {.pause = 1s, .tries = 4}); tries.next();) {
    tried_at.push_back(clock.now() - start);
    tries.set_pause(tries.pause() + 5s);
  }
  // Each new pause applies to the very next wait: 6s, 11s, then 16s, giving 0, 6, 6+11=17 and
  // 17+16=33.
  EXPECT_EQ(tried_at, (std::vector<Clock::Duration>{0s, 6s, 17s, 33s}));
}

TEST(PollUntil, AnswersWhetherReadyCameBeforeTheLimit) {
  int asked = 0;
  EXPECT_TRUE(poll_until([&] { return ++asked == 3; }, 10s, 1ms));
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(poll_until([] { return false; }, 20ms, 5ms));
}

}  // namespace
}  // namespace velmoran::time
