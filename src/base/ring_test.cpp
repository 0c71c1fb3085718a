#include "base/ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/threads.hpp"

namespace velmoran::ring {
namespace {

std::vector<std::string> take(Ring<std::string>& ring) {
  std::vector<std::string> out;
  ring.take_all([&](std::string&& s) { out.push_back(std::move(s)); });
  return out;
}

// A capacity that is not a power of two, over several laps: a place
// tells the position it was filled for, not just its lap's parity.
TEST(Ring, KeepsOrderOverLapsAndRefusesWhenFullWithoutTakingTheValue) {
  Ring<std::string> ring(3);
  int next = 0;
  for (int lap = 0; lap < 4; ++lap) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ring.try_put(std::to_string(next++)));
    EXPECT_EQ(ring.size(), 3u);
    std::string refused = "a value long enough to live on the heap, not inside the string";
    bool claimed = false;
    EXPECT_FALSE(ring.try_put(std::move(refused), [&] { claimed = true; }));
    EXPECT_FALSE(claimed);
    EXPECT_EQ(refused, "a value long enough to live on the heap, not inside the string");
    EXPECT_TRUE(ring.ready());
    const auto out = take(ring);
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], std::to_string(next - 3 + i));
    EXPECT_FALSE(ring.ready());
    EXPECT_EQ(ring.size(), 0u);
    // A part-filled ring, then the rest of the lap.
    ASSERT_TRUE(ring.try_put(std::to_string(next++)));
    EXPECT_EQ(take(ring), std::vector<std::string>{std::to_string(next - 1)});
  }
}

TEST(Ring, EndsTheLifeOfWhatItTakesAndOfWhatItStillHolds) {
  auto counted = std::make_shared<int>(0);
  {
    Ring<std::shared_ptr<int>> ring(4);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ring.try_put(counted));
    EXPECT_EQ(counted.use_count(), 4);
    std::size_t seen = 0;
    ring.take_all([&](std::shared_ptr<int>&&) { ++seen; });  // taken, not kept
    EXPECT_EQ(seen, 3u);
    EXPECT_EQ(counted.use_count(), 1);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(ring.try_put(counted));
    EXPECT_EQ(counted.use_count(), 3);
  }
  EXPECT_EQ(counted.use_count(), 1);
}

// Putters race each other and the taker through a small ring, so places
// are claimed, filled, refused and reused at once: each value comes out
// exactly once, and each putter's in the order it put them.
TEST(Ring, ManyPuttersOneTakerLoseNothingAndKeepEachPuttersOrder) {
  constexpr unsigned kPutters = 4;
  constexpr int kEach = 50'000;
  struct Value {
    unsigned putter;
    int n;
  };
  Ring<Value> ring(8);
  std::atomic<unsigned> done{0};
  std::vector<int> next(kPutters, 0);
  bool in_order = true;
  threads::run_shares("ring-test", kPutters + 1, [&](unsigned share) {
    if (share == 0) {
      auto take = [&] {
        ring.take_all([&](Value&& v) {
          in_order = in_order && v.n == next[v.putter];
          ++next[v.putter];
        });
      };
      while (done.load() < kPutters) {
        take();
        std::this_thread::yield();  // a loaded machine still runs the putters
      }
      take();
      return;
    }
    for (int n = 0; n < kEach; ++n) {
      while (!ring.try_put(Value{share - 1, n})) std::this_thread::yield();
    }
    done.fetch_add(1);
  });
  EXPECT_TRUE(in_order);
  for (unsigned p = 0; p < kPutters; ++p) EXPECT_EQ(next[p], kEach) << "putter " << p;
  EXPECT_FALSE(ring.ready());
}

}  // namespace
}  // namespace velmoran::ring
