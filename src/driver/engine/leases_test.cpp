#include "driver/engine/leases.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "driver/engine/testing/engine_test_support.hpp"

namespace quv::engine {
namespace {

using namespace quv::engine::testing;
using namespace std::chrono_literals;

TEST(Leases, TypingLanesArePerProcessAndFollowTheSlot) {
  auto clock = std::make_shared<velmoran::test_support::ManualClock>();
  LeaseGates gates(clock);
  {
    LeaseSlot first, other;
    EXPECT_FALSE(gates.claim_typing_lease(4242, first));
    auto busy = gates.claim_typing_lease(4242, other);
    ASSERT_TRUE(busy);
    EXPECT_EQ(*busy->first_text(), "text input is already active for pid 4242");
    EXPECT_EQ(boost::json::serialize(busy->structured->at("refusal").at("lane")), R"({"kind":"pid","pid":4242})");
    EXPECT_FALSE(gates.claim_typing_lease(11, other));  // another process types at the same time
  }
  LeaseSlot slot;
  EXPECT_FALSE(gates.claim_typing_lease(4242, slot));  // the first slot was dropped
  EXPECT_FALSE(gates.claim_typing_lease(11, slot));    // moving to 11 lets 4242 go
  EXPECT_EQ(slot.typing_pid(), 11u);
  LeaseSlot again;
  EXPECT_FALSE(gates.claim_typing_lease(4242, again));
  EXPECT_TRUE(gates.claim_typing_lease(11, again));
}

TEST(Leases, AWaiterGivesUpOnlyOnceTheHoldersCallEndedTheGraceAgo) {
  auto clock = std::make_shared<velmoran::test_support::ManualClock>();
  LeaseGates gates(clock);
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    std::shared_ptr<ActionGuard> worker;
    {
      LeaseSlot holder;
      EXPECT_FALSE(co_await gates.acquire_action(holder));
      std::optional<std::optional<ToolResult>> waited;
      LeaseSlot waiting;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> { waited = co_await gates.acquire_action(waiting); },
                     asio::detached);
      co_await settle();
      clock->advance(60s);  // a holder whose call still runs is waited for, however long
      co_await settle();
      EXPECT_FALSE(waited);
      worker = holder.action();  // handed to a worker, then the call ends
      holder.clear();
      clock->advance(11s);
      co_await settle();
      EXPECT_FALSE(waited);
      clock->advance(1s);
      co_await settle();
      EXPECT_TRUE(waited && *waited);  // refused at its first check past the grace
    }
    clock->advance(1s);
    LeaseSlot late;
    EXPECT_TRUE(co_await gates.acquire_action(late));  // 13 s after: refused without waiting
    worker.reset();
    EXPECT_FALSE(co_await gates.acquire_action(late));  // the worker let go
  });
}

TEST(Leases, AWaiterTakesTheDesktopOnceEveryHolderLetsGoAndADroppedOneKeepsNone) {
  auto clock = std::make_shared<velmoran::test_support::ManualClock>();
  LeaseGates gates(clock);
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    LeaseSlot holder;
    EXPECT_FALSE(co_await gates.acquire_action(holder));
    std::shared_ptr<ActionGuard> worker = holder.action();
    std::optional<std::optional<ToolResult>> waited;
    LeaseSlot waiting;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { waited = co_await gates.acquire_action(waiting); },
                   asio::detached);
    co_await settle();
    holder.clear();  // the call ends; its worker still holds the desktop
    clock->advance(5s);
    co_await settle();
    EXPECT_FALSE(waited);
    worker.reset();  // within the grace: the waiter gets the desktop, not a refusal
    clock->advance(100ms);
    co_await settle();
    EXPECT_TRUE(waited && !*waited);
    EXPECT_TRUE(waiting.action());

    // A waiter whose task goes before the permit comes leaves no claim.
    {
      asio::io_context other;
      LeaseSlot dropped;
      asio::co_spawn(other, [&]() -> asio::awaitable<void> { (void)co_await gates.acquire_action(dropped); },
                     asio::detached);
      other.poll();
      EXPECT_FALSE(dropped.action());
    }
    waiting.clear();
    std::optional<std::optional<ToolResult>> taken;
    LeaseSlot next;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { taken = co_await gates.acquire_action(next); },
                   asio::detached);
    co_await settle();
    EXPECT_TRUE(taken && !*taken);  // at once: no permit went to the dropped waiter
  });
}

}  // namespace
}  // namespace quv::engine
