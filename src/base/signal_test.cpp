#include "base/signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace velmoran::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Signal, HooksRunOnceAndADroppedHookNever) {
  Signal signal;
  int kept = 0;
  int dropped = 0;
  Signal::Hook keep = signal.on_fire([&] { ++kept; });
  {
    Signal::Hook gone = signal.on_fire([&] { ++dropped; });
  }
  Signal::Hook reset = signal.on_fire([&] { ++dropped; });
  reset.reset();
  signal.fire();
  signal.fire();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  // Once fired, a new hook runs at once.
  Signal::Hook late = signal.on_fire([&] { ++kept; });
  EXPECT_EQ(kept, 2);
}

// Dropping a hook while another thread runs it waits for it, so whatever it
// touches may go right after the drop.
TEST(Signal, DroppingAHookThatRunsWaitsForIt) {
  Signal signal;
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto hook = std::make_unique<Signal::Hook>(signal.on_fire([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread firer([&] { signal.fire(); });
  while (!entered) std::this_thread::yield();
  hook.reset();
  EXPECT_TRUE(finished);
  firer.join();
}

TEST(Signal, AChildFiresWithItsParentAndAloneAndLetsGoOfIt) {
  Signal parent;
  Signal alone = parent.child();
  alone.fire();
  EXPECT_TRUE(alone.fired());
  EXPECT_FALSE(parent.fired());

  Signal kid = parent.child();
  int told = 0;
  Signal::Hook hook = kid.on_fire([&] { ++told; });
  for (int i = 0; i < 1000; ++i) (void)parent.child();  // each link goes with its child
  parent.fire();
  EXPECT_TRUE(kid.fired());
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(parent.child().fired());
}

// A wait that loses a race ends without keeping anything on the signal, and
// a wait that wins ends the others.
// A context's teardown drops a parked wait before it destroys what is still
// queued: a firing from a destructor run then wakes nobody.
TEST(Signal, AFiringDuringTheContextsTeardownWakesNobody) {
  std::optional<asio::io_context> io(std::in_place);
  Signal signal;
  asio::co_spawn(*io, signal.wait(), asio::detached);
  io->poll();  // the wait is parked
  struct FireOnEnd {
    Signal signal;
    ~FireOnEnd() { signal.fire(); }
  };
  asio::post(*io, [fire = std::make_shared<FireOnEnd>(signal)] {});
  io.reset();
  EXPECT_TRUE(signal.fired());
}

TEST(Signal, WaitsRaceAndAreCancelled) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Signal never;
  Signal soon;
  std::size_t first = 9;
  std::size_t second = 9;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, 1ms);
        for (int i = 0; i < 100; ++i) {
          timer.expires_after(0ms);
          first = (co_await (never.wait() || timer.async_wait(asio::use_awaitable))).index();
        }
        asio::steady_timer late(io, std::chrono::hours(1));
        soon.fire();
        second = (co_await (late.async_wait(asio::use_awaitable) || soon.wait())).index();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 1u);
}

}  // namespace
}  // namespace velmoran::async
