/*
 * Drives claims against the scripted endpoint, with a registry whose clock the tests move by hand,
 * and checks which generations hold a socket afterwards. require_grant_socket is the observer:
 * "ok" means the generation holds the entry, kOtherGeneration that the entry lives on without it,
 * and kMissing that there is no entry. The probes helper changes how the endpoint answers the
 * liveness probe. Claims that must stay unsettled run beside the test's coroutine, which lets them
 * proceed through pause() and eventually().
 */
#include "driver/browser/cdp/claim.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "base/async_test_support.hpp"
#include "driver/browser/cdp/cdp_test_support.hpp"
#include "driver/browser/cdp/command.hpp"

namespace quv::browser::cdp {
namespace {

namespace asio = boost::asio;
using testing::FakeBrowser;
using testing::kMissing;
using testing::kOtherGeneration;
using testing::outcome;
using Rig = testing::RegistryRig;
using velmoran::Result;
using velmoran::test_support::run;

// The handle is destroyed when this coroutine ends, but only after the outcome has arrived, so a
// successful claim keeps its generation.
asio::awaitable<Result<CdpSocketRef>> claim(CdpSocketRegistryRef registry, std::string url, std::uint64_t generation) {
  auto pending = claim_approved_socket(std::move(registry), std::move(url), generation);
  co_return co_await pending.wait();
}

// Tells the fake how to answer Target.getTargets, through a socket of its own.
asio::awaitable<void> probes(const FakeBrowser& fake, std::string mode) {
  // Opened outside the registry and under another path, so it adds no entry that a claim could
  // join.
  auto control = co_await open_cdp_socket(fake.url("/devtools/browser/control"));
  boost::json::object params;
  params["mode"] = std::move(mode);
  if (control) (void)co_await call_cdp(*control, "Fake.probes", std::move(params));
}

TEST(ExistingProfileClaim, ConnectsThenJoinsAndAFailedProbeReleasesOnlyItsGeneration) {
  Rig rig;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto registry = rig.registry(io);
    const auto url = rig.fake.url();
    auto first = co_await claim(registry, url, 4);
    CDP_CO_ASSERT(first, first.error().message);
    EXPECT_TRUE(is_existing_profile_socket(**first));
    auto joined = co_await claim(registry, url, 5);
    EXPECT_EQ(joined.value_or(nullptr), *first);
    // Claiming a generation twice keeps it once.
    auto twice = co_await claim(registry, url, 5);
    EXPECT_EQ(twice.value_or(nullptr), *first);

    co_await probes(rig.fake, "error");
    // Generation 6 joins the live entry first and is registered before its probe is refused, so
    // this covers the release after a failed probe.
    auto refused = co_await claim(registry, url, 6);
    EXPECT_EQ(outcome(refused),
              "the approved browser socket did not answer its liveness probe: "
              "CDP Target.getTargets failed (-32000): probe refused");
    // The entry itself survives because generations 4 and 5 still hold it; otherwise the text
    // would be kMissing.
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 6)), kOtherGeneration);
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 4)), "ok");
    // One release is enough although 5 was claimed twice: generations form a set, whereas a count
    // would have left one hold behind.
    co_await cdp_grant_socket_entry(registry, url, 5, true);
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 5)), kOtherGeneration);
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 4)), "ok");
  });
}

// Past its absolute lifetime a grant-owned entry is not joined: the claim
// connects afresh and the old generation holds nothing.
TEST(ExistingProfileClaim, AnExpiredEntryIsReplacedByAFreshConnection) {
  Rig rig;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto registry = rig.registry(io);
    const auto url = rig.fake.url();
    auto first = co_await claim(registry, url, 1);
    CDP_CO_ASSERT(first, first.error().message);
    // One second past the limit, so the entry no longer counts as live when generation 2 looks for
    // it.
    rig.clock->advance(kSocketAbsoluteLifetime + std::chrono::seconds(1));
    auto fresh = co_await claim(registry, url, 2);
    CDP_CO_ASSERT(fresh, fresh.error().message);
    // The old socket is still referenced by first, so a different pointer really means a different
    // connection.
    EXPECT_NE(*fresh, *first);
    EXPECT_TRUE(is_existing_profile_socket(**fresh));
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 2)), "ok");
    EXPECT_NE(outcome(co_await require_grant_socket(registry, url, 1)), "ok");
  });
}

TEST(ExistingProfileClaim, AFailedFirstClaimLeavesNothingBehind) {
  Rig rig;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto registry = rig.registry(io);
    const auto url = rig.fake.url();
    // Set before the first claim, so that the only generation ever registered for this URL is the
    // one that fails.
    co_await probes(rig.fake, "error");
    EXPECT_FALSE(co_await claim(registry, url, 1));
    // With its sole generation released the entry is gone altogether, unlike in the first test,
    // where others kept it.
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 1)), kMissing);
    // Its port is no longer held either.
    EXPECT_EQ(outcome(co_await check_endpoint_ownership(registry, url)), "ok");
  });
}

TEST(ExistingProfileClaim, TakesOverAnOpenPlainEntryAndRefusesAClosedOne) {
  Rig rig;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto registry = rig.registry(io);
    // The URL names no port, so the claim fails before it touches the registry.
    EXPECT_EQ(outcome(co_await claim(registry, "ws://127.0.0.1/devtools/browser/x", 1)),
              "existing-profile endpoint has no loopback port");

    const auto url = rig.fake.url();
    auto plain = co_await check_endpoint_ownership(registry, url);
    CDP_CO_ASSERT(plain, plain.error().message);
    auto taken = co_await claim(registry, url, 2);
    // The claim takes the plain entry's socket as it is and does not dial a second one.
    EXPECT_EQ(taken.value_or(nullptr), *plain);
    // Every holder of the socket is held to the reviewed methods from now on.
    EXPECT_TRUE(is_existing_profile_socket(**plain));
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 2)), "ok");

    const auto other = rig.fake.url("/devtools/browser/closing");
    // Both URLs share the fake's port. Generation 2 is let go first so that its grant does not
    // stand in the way of the plain check on the other path.
    co_await cdp_grant_socket_entry(registry, url, 2, true);
    auto closing = co_await check_endpoint_ownership(registry, other);
    CDP_CO_ASSERT(closing, closing.error().message);
    // The fake closes the connection instead of replying, so the call fails and the registry is
    // left with a plain entry whose socket is closed.
    EXPECT_FALSE(co_await call_cdp(*closing, "Fake.close", boost::json::object{}));
    // A closed plain entry makes the claim fail with its own text; it is not replaced by a new
    // connection.
    EXPECT_EQ(outcome(co_await claim(registry, other, 3)), "the approved browser socket closed before it was claimed");
  });
}

TEST(ExistingProfileClaim, ADroppedClaimLetsItsGenerationGo) {
  Rig rig;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto registry = rig.registry(io);
    const auto url = rig.fake.url();
    // Generation 1 settles while probes are still answered. It keeps the entry alive, so the later
    // loss of generation 2 reads as kOtherGeneration and not as kMissing.
    EXPECT_TRUE(co_await claim(registry, url, 1));
    // With no answer to its probe the next claim stays registered but unsettled, which is the
    // state the drop has to clean up.
    co_await probes(rig.fake, "silent");
    std::optional<PendingClaim> pending(claim_approved_socket(registry, url, 2));
    // Registered, and waiting for its probe.
    std::string seen;
    // The claim registers on its own coroutine, so the test looks again after each pause, up to
    // 1000 times.
    for (int tries = 0; tries < 1000 && seen != "ok"; ++tries) {
      seen = outcome(co_await require_grant_socket(registry, url, 2));
      co_await testing::pause();
    }
    EXPECT_EQ(seen, "ok");
    // Polled, it has not settled.
    auto polled = testing::start(io.get_executor(), pending->wait_for(*rig.clock, std::chrono::milliseconds(100)));
    // Gives wait_for time to start its 100 ms on the manual clock. Were the clock advanced first,
    // the limit would count from the later time and not run out.
    for (int k = 0; k < 10; ++k) co_await testing::pause();
    rig.clock->advance(std::chrono::milliseconds(100));
    // The poll must be finished before the reset below, since it was started through the handle
    // that the reset destroys.
    EXPECT_TRUE(co_await testing::eventually([&] { return polled->has_value(); }));
    // The outer optional says that the poll has ended, the inner one that it ended without an
    // outcome.
    EXPECT_FALSE(polled->value_or(std::nullopt));
    pending.reset();
    // The destructor only spawns the release, so the generation may still be held for a few turns
    // after the reset.
    for (int tries = 0; tries < 1000 && seen == "ok"; ++tries) {
      seen = outcome(co_await require_grant_socket(registry, url, 2));
      co_await testing::pause();
    }
    EXPECT_EQ(seen, kOtherGeneration);
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, url, 1)), "ok");
    // The abandoned probe still ends at its time-out.
    rig.clock->advance(kCdpCommandTimeout);
  });
}

// Returns a value because start() keeps its result in an optional, which cannot hold void.
asio::awaitable<bool> accept_one(asio::ip::tcp::acceptor& listener, asio::ip::tcp::socket& into) {
  co_await listener.async_accept(into, asio::use_awaitable);
  co_return true;
}

// A claim dropped while its browser has not finished the handshake (the
// person has not answered the prompt) lets go of the connect gate at once,
// so the next claim does not wait out the first one's connection attempt.
TEST(ExistingProfileClaim, ADroppedClaimFreesTheConnectGateWhileItsDialWaits) {
  Rig rig;
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto registry = rig.registry(io);
    // Port 0 lets the system pick a free one. The listener accepts the TCP connection but sends
    // nothing, so the WebSocket handshake stays open.
    asio::ip::tcp::acceptor prompt(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket held(io);
    auto accepted = testing::start(io.get_executor(), accept_one(prompt, held));
    const auto waiting_url =
        "ws://127.0.0.1:" + std::to_string(prompt.local_endpoint().port()) + "/devtools/browser/waiting";
    std::optional<PendingClaim> pending(claim_approved_socket(registry, waiting_url, 1));
    // An accepted connection proves that the first claim is dialling and therefore holds the
    // connect gate.
    EXPECT_TRUE(co_await testing::eventually([&] { return accepted->has_value(); }));
    pending.reset();
    auto next = testing::start(io.get_executor(), claim(registry, rig.fake.url(), 2));
    // The manual clock stands still here, so the first dial cannot time out by itself. If the drop
    // had not freed the gate, this wait would give up after ten real seconds.
    EXPECT_TRUE(co_await testing::eventually([&] { return next->has_value(); }));
    // EXPECT_TRUE does not stop the test, so the slot is checked again before it is read.
    if (next->has_value()) {
      EXPECT_EQ(outcome(**next), "ok");
    }
    // The drop came before the dial had ended, so nothing was registered for this URL.
    EXPECT_EQ(outcome(co_await require_grant_socket(registry, waiting_url, 1)), kMissing);
    // The browser gives up on the first handshake, which ends its dial.
    held.close();
    prompt.close();
  });
}

}  // namespace
}  // namespace quv::browser::cdp
