/*
 * Drives the registry against a fake browser endpoint and a clock the tests move by hand, so eight
 * hours or thirty minutes pass at once and limits can be hit to the nanosecond. Outcomes are
 * compared as text, "ok" or the exact error message, which also tells a missing entry from one
 * held by another generation. Each test body is a coroutine and takes its registries from a fresh
 * rig.
 */
#include "driver/browser/cdp/registry.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "base/async_test_support.hpp"
#include "driver/browser/cdp/cdp_test_support.hpp"
#include "driver/browser/cdp/command.hpp"

namespace quv::browser::cdp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::kMissing;
using testing::kOtherGeneration;
using testing::outcome;
using Rig = testing::RegistryRig;
using velmoran::test_support::run;

constexpr auto kFirstClass = "this DevTools endpoint is owned by a first-class existing-profile attachment";

TEST(SocketRegistry, PlainEntriesShareOneSocketAndReplaceAClosedOne) {
  Rig rig;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto registry = rig.registry(io);
    const auto url = rig.fake.url();
    auto first = co_await check_endpoint_ownership(registry, url);
    auto again = co_await check_endpoint_ownership(registry, url);
    CDP_CO_ASSERT(first && again, "no plain socket");
    // Equal pointers show that the second call opened nothing.
    EXPECT_EQ(*first, *again);
    EXPECT_FALSE(is_existing_profile_socket(**first));
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 1)), "the browser socket is not grant-owned");

    // The call is expected to fail and to leave the entry's socket closed, so the next plain call
    // has to dial again.
    EXPECT_FALSE(co_await call_cdp(*first, "Fake.close", boost::json::object{}));
    auto replaced = co_await check_endpoint_ownership(registry, url);
    CDP_CO_ASSERT(replaced, replaced.error().message);
    EXPECT_NE(*replaced, *first);
    EXPECT_TRUE(co_await call_cdp(*replaced, "Target.getTargets", boost::json::object{}));
  });
}

TEST(SocketRegistry, GrantOwnedEntriesLiveEightHoursAndNotANanosecondMore) {
  Rig rig;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto registry = rig.registry(io);
    const auto url = rig.fake.url();
    // Generation 0 was never a holder; with no entry yet, the hand-over opens a socket for
    // generation 1.
    auto held = co_await live_shared_sockets(registry, url, 0, 1);
    CDP_CO_ASSERT(held, held.error().message);
    EXPECT_TRUE(is_existing_profile_socket(**held));
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 1)), "ok");
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 2)), kOtherGeneration);
    // Entries are keyed by the whole URL, so another path on the same port has none.
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, rig.fake.url("/devtools/browser/other"), 1)), kMissing);
    // A plain connection to the port, under any path, is refused.
    EXPECT_EQ(outcome(co_await check_endpoint_ownership(registry, rig.fake.url("/devtools/browser/other"))),
              kFirstClass);

    // Eight hours are exactly the 28800 s limit, and only more than that is refused. The
    // successful use here renews the idle time, not the age, so one nanosecond more ends it.
    rig.clock->advance(8h);
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 1)), "ok");
    rig.clock->advance(1ns);
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 1)),
              "the grant-owned browser socket reached its absolute lifetime");
    // The next hand-over retires it and connects anew.
    auto fresh = co_await live_shared_sockets(registry, url, 1, 2);
    CDP_CO_ASSERT(fresh, fresh.error().message);
    EXPECT_NE(*fresh, *held);
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 2)), "ok");

    // The user's own socket sends no test method: the hang-up comes through another.
    auto other = co_await open_cdp_socket(rig.fake.url("/devtools/browser/other"));
    CDP_CO_ASSERT(other, other.error().message);
    boost::json::object hang_up;
    hang_up["path"] = "/devtools/browser/fake";
    EXPECT_TRUE(co_await call_cdp(*other, "Fake.hangUp", std::move(hang_up)));
    // The hang-up reaches the registry's socket through its own reader, so the test polls for it.
    EXPECT_TRUE(co_await testing::eventually([&] { return cdp_socket_closed(**fresh); }));
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 2)), "the grant-owned browser socket is closed");
  });
}

TEST(SocketRegistry, AnIdleEntryStaysThirtyMinutesAndTheReaperRetiresItAfter) {
  Rig rig;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto registry = rig.registry(io);
    const auto url = rig.fake.url();
    auto held = co_await live_shared_sockets(registry, url, 0, 1);
    CDP_CO_ASSERT(held, held.error().message);
    co_await cdp_grant_socket_entry(registry, url, 1, false);
    // Idle, not gone: a generation may join again.
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 1)), kOtherGeneration);
    // Exactly the idle limit, which still counts as alive, while the timer waits 10 ms longer. The
    // hand-over therefore returns the same socket, and the unknown generation 7 does no harm.
    rig.clock->advance(30min);
    auto rejoined = co_await live_shared_sockets(registry, url, 7, 2);
    EXPECT_EQ(rejoined.value_or(nullptr), *held);

    co_await cdp_grant_socket_entry(registry, url, 2, false);
    rig.clock->advance(30min);
    // This lookup is refused before it would renew the last use, so asking does not prolong the
    // idle time; the same holds for the polling below.
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 2)), kOtherGeneration);
    // Both reapers are due now; the second finds the entry idle past its limit.
    rig.clock->advance(11ms);
    std::string after;
    // The reaper runs as a detached task, so its work shows only after other tasks have had a
    // turn.
    for (int tries = 0; tries < 1000 && after != kMissing; ++tries) {
      after = outcome(co_await require_grant_socket(registry, url, 2));
      co_await testing::pause();
    }
    EXPECT_EQ(after, kMissing);
    // Retiring also freed the port, or this plain connect would be refused.
    EXPECT_EQ(outcome(co_await check_endpoint_ownership(registry, url)), "ok");
  });
}

TEST(SocketRegistry, AGenerationLetsGoOfOnlyWhatItHolds) {
  Rig rig;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto registry = rig.registry(io);
    const auto url = rig.fake.url();
    auto first = co_await live_shared_sockets(registry, url, 0, 1);
    // A previous generation the entry never had still lets the new one join.
    auto second = co_await live_shared_sockets(registry, url, 99, 2);
    CDP_CO_ASSERT(first && second, "no grant socket");
    EXPECT_EQ(*first, *second);
    // Asking for an immediate close is not enough: generation 7 holds nothing, so the entry stays.
    co_await cdp_grant_socket_entry(registry, url, 7, true);
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 1)), "ok");
    // Generation 1 leaves but 2 still holds the socket, so close_now closes nothing yet.
    co_await cdp_grant_socket_entry(registry, url, 1, true);
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 1)), kOtherGeneration);
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 2)), "ok");
    co_await cdp_grant_socket_entry(registry, url, 2, true);
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 2)), kMissing);
  });
}

TEST(SocketRegistry, PortsStayGrantOwnedWhileAnyRegistryHoldsThem) {
  Rig rig;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto one = rig.registry(io);
    auto two = rig.registry(io);
    const auto a = rig.fake.url("/devtools/browser/a");
    const auto b = rig.fake.url("/devtools/browser/b");
    const auto plain = rig.fake.url("/devtools/browser/plain");
    EXPECT_TRUE(co_await live_shared_sockets(one, a, 0, 1));
    EXPECT_TRUE(co_await live_shared_sockets(one, b, 0, 2));
    // The second registry holds no grant socket itself; the process-wide port count refuses it.
    EXPECT_EQ(outcome(co_await check_endpoint_ownership(two, plain)), kFirstClass);
    // Two URLs on one port count it once: the port is free when both went.
    co_await cdp_grant_socket_entry(one, a, 1, true);
    EXPECT_EQ(outcome(co_await check_endpoint_ownership(two, plain)), kFirstClass);
    co_await cdp_grant_socket_entry(one, b, 2, true);
    EXPECT_EQ(outcome(co_await check_endpoint_ownership(two, plain)), "ok");

    // A registry that goes frees the ports it held.
    EXPECT_TRUE(co_await live_shared_sockets(one, a, 0, 3));
    // The second registry still has its plain socket from above, yet the port is checked before
    // the table, so even that one is withheld.
    EXPECT_EQ(outcome(co_await check_endpoint_ownership(two, plain)), kFirstClass);
    // The process's list holds a weak reference, so this reset runs the destructor, which gives
    // the port back.
    one.reset();
    EXPECT_EQ(outcome(co_await check_endpoint_ownership(two, plain)), "ok");
  });
}

TEST(SocketRegistry, TheSweepClosesIdleGrantEntriesOfEveryRegistry) {
  Rig rig;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto one = rig.registry(io);
    auto two = rig.registry(io);
    const auto held = rig.fake.url("/devtools/browser/held");
    const auto idle = rig.fake.url("/devtools/browser/idle");
    EXPECT_TRUE(co_await live_shared_sockets(one, held, 0, 1));
    EXPECT_TRUE(co_await live_shared_sockets(one, idle, 0, 2));
    EXPECT_TRUE(co_await live_shared_sockets(two, idle, 0, 3));
    co_await cdp_grant_socket_entry(one, idle, 2, false);
    co_await cdp_grant_socket_entry(two, idle, 3, false);
    // Far below the idle limit, so the retirements counted next come from the sweep and not from a
    // timer.
    rig.clock->advance(1s);
    EXPECT_EQ(co_await close_idle_grant_sockets(), 2u);
    EXPECT_EQ(outcome(co_await require_grant_socket(one, held, 1)), "ok");
    EXPECT_EQ(outcome(co_await require_grant_socket(one, idle, 2)), kMissing);
    EXPECT_EQ(outcome(co_await require_grant_socket(two, idle, 3)), kMissing);
    // Entries already retired are not counted again, and the held one is left alone.
    EXPECT_EQ(co_await close_idle_grant_sockets(), 0u);
  });
}

}  // namespace
}  // namespace quv::browser::cdp
