#include "base/async_doorbell.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <variant>

#include "base/async_test_support.hpp"

namespace velmoran::async {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using test_support::run;

// Whether the bell rings within `limit`.
asio::awaitable<bool> rung_within(Doorbell& bell, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  const auto first = co_await (bell.wait() || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(AsyncDoorbell, RingsBeforeAWaitCoalesceAndALaterWaitSleepsUntilRung) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    auto bell = Doorbell::open(io.get_executor());
    EXPECT_TRUE(bell.has_value());
    if (!bell) co_return;
    for (int k = 0; k < 3; ++k) bell->ring();
    EXPECT_TRUE(co_await rung_within(*bell, std::chrono::seconds(5)));
    EXPECT_FALSE(co_await rung_within(*bell, std::chrono::milliseconds(5)));
    bell->ringer().ring();
    EXPECT_TRUE(co_await rung_within(*bell, std::chrono::seconds(5)));
  });
}

// A thread rings once per round and waits for the task to take it, with the
// reactor run by either of two threads: a ring that lands while the task
// goes to sleep must still wake it.
TEST(AsyncDoorbell, EveryRingFromAThreadOfItsOwnWakesTheTask) {
  constexpr int kRounds = 5000;
  asio::io_context io(2);
  auto bell = Doorbell::open(io.get_executor());
  ASSERT_TRUE(bell.has_value());
  std::atomic<int> sent = 0;
  std::atomic<int> taken = 0;
  std::atomic<bool> lost = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (taken.load() < kRounds) {
      if (!co_await rung_within(*bell, std::chrono::seconds(10))) {
        lost.store(true);
        taken.store(kRounds);
      } else {
        taken.store(sent.load());
      }
      taken.notify_one();
    }
  }, asio::detached);
  std::thread ringer([&, ring = bell->ringer()] {
    for (int round = 1; round <= kRounds; ++round) {
      sent.store(round);
      ring.ring();
      for (int seen = taken.load(); seen < round; seen = taken.load()) taken.wait(seen);
    }
  });
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  ringer.join();
  EXPECT_FALSE(lost.load());
}

// Ringers that outlive the bell and its context touch only the eventfd,
// which goes with the last of them.
TEST(AsyncDoorbell, RingersOutliveTheBellAndItsContext) {
  const std::size_t before = open_descriptors();
  std::optional<Doorbell::Ringer> ringer;
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto bell = Doorbell::open(io.get_executor());
      EXPECT_TRUE(bell.has_value());
      if (!bell) co_return;
      ringer = bell->ringer();
      std::thread early([r = *ringer] { r.ring(); });
      early.join();
      co_await bell->wait();
    }, asio::detached);
    io.run();
  }
  ASSERT_TRUE(ringer.has_value());
  std::thread late([r = *ringer] {
    for (int k = 0; k < 10; ++k) r.ring();
  });
  late.join();
  EXPECT_EQ(open_descriptors(), before + 1);
  ringer.reset();
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace velmoran::async
