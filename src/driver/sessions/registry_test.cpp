#include "driver/sessions/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <latch>

#include "base/threads.hpp"

namespace quv::sessions {
namespace {

using namespace std::chrono_literals;
using engine::kLiveSessionsPerTransportKind;

const std::string kRuntime = "0123456789abcdef0123456789ABCDEF";

// A registry on a clock the test moves.
struct Sessions : ::testing::Test {
  Instant at = Instant{} + 1000s;
  Registry registry{[this] { return at; }};

  std::expected<std::string, SessionFailure> call(std::string_view key, std::string_view transport) {
    return registry.resolve_call_session({key, std::nullopt, transport, false, std::nullopt});
  }
  // One whole call: admitted and released.
  bool ran(std::string_view key, std::string_view transport) {
    auto resolved = call(key, transport);
    if (resolved) registry.release_session_call(*resolved);
    return resolved.has_value();
  }
};

TEST(SessionKeys, TheLabelOfARuntimeKeyNeedsExactlyThirtyTwoHexDigitsAndAColon) {
  const std::string prefix(kRuntimeKeyPrefix);
  const struct {
    std::string key;
    std::string label;
  } cases[] = {
      {prefix + kRuntime + ":work", "work"},
      {prefix + kRuntime + ":", ""},
      {prefix + kRuntime.substr(1) + ":work", prefix + kRuntime.substr(1) + ":work"},
      {prefix + "g" + kRuntime.substr(1) + ":work", prefix + "g" + kRuntime.substr(1) + ":work"},
      {prefix + kRuntime + "work", prefix + kRuntime + "work"},
      {"work", "work"},
  };
  for (const auto& c : cases) EXPECT_EQ(public_session_label(c.key), c.label) << c.key;
  EXPECT_EQ(runtime_key_prefix(kRuntime), prefix + kRuntime + ":");
}

TEST(SessionKeys, TheTransportMarkerDecidesTheKindsWhereverItStands) {
  EXPECT_EQ(transport_and_client_of("x:http-1:mcp-2"), std::pair(TransportKind::mcp_http, ClientKind::mcp));
  EXPECT_EQ(transport_and_client_of("rt::mcp-A"), std::pair(TransportKind::mcp_stdio, ClientKind::mcp));
  EXPECT_EQ(transport_and_client_of(":cli-7"), std::pair(TransportKind::cli, ClientKind::cli));
  EXPECT_EQ(transport_and_client_of("conn-9"), std::pair(TransportKind::daemon, ClientKind::direct));
}

TEST_F(Sessions, ACallCountsInFlightUntilItsReleaseAndExtraReleasesChangeNothing) {
  const Instant admitted = at;
  auto held = registry.resolve_call_session({"work", "work", "rt:http-1", false, 30s});
  ASSERT_TRUE(held);
  auto record = registry.live_record("work");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->in_flight, 1u);
  EXPECT_EQ(record->owner_transport, "rt:http-1");
  EXPECT_EQ(record->public_label, "work");
  EXPECT_FALSE(record->implicit);
  EXPECT_EQ(record->transport, TransportKind::mcp_http);
  EXPECT_EQ(record->client_kind, ClientKind::mcp);
  EXPECT_EQ(record->idle_ttl, Duration(30s));
  EXPECT_EQ(record->created_at, admitted);
  at += 5s;
  registry.release_session_call(*held);
  registry.release_session_call(*held);  // once more than admitted
  record = registry.live_record("work");
  EXPECT_EQ(record->in_flight, 0u);
  EXPECT_EQ(record->last_activity, admitted + 5s);
  registry.release_session_call("nobody");
  EXPECT_FALSE(registry.live_record("nobody"));
}

// A key that is its owner's own connection id names that connection's
// session: no other connection takes it over once it closes.
TEST_F(Sessions, ASessionKeyedByItsOwnConnectionIsNeverAdopted) {
  ASSERT_TRUE(ran("conn-1", "conn-1"));
  EXPECT_EQ(registry.release_transport_sessions("conn-1"), 1u);
  ASSERT_TRUE(registry.session_table_contains("conn-1"));
  EXPECT_FALSE(registry.session_key_admitted("conn-1", "conn-2"));
  EXPECT_EQ(call("conn-1", "conn-2"), std::unexpected(SessionFailure::ended));
  EXPECT_TRUE(registry.session_table_contains("conn-1")) << "the refusal changed nothing";
}

TEST_F(Sessions, AFullKindOfConnectionMakesRoomFromItsLongestIdleUnnamedSession) {
  const auto unnamed = [&](const std::string& id) {
    return registry.resolve_call_session({id, std::nullopt, id, true, std::nullopt});
  };
  auto busy = unnamed("s0");  // its call still runs
  ASSERT_TRUE(busy);
  for (std::size_t i = 1; i < kLiveSessionsPerTransportKind; ++i) {
    at += 1s;
    auto r = unnamed("s" + std::to_string(i));
    ASSERT_TRUE(r) << i;
    registry.release_session_call(*r);
  }
  ASSERT_TRUE(ran("work", ":mcp-A"));  // another kind of connection has room of its own
  at += 1s;
  ASSERT_TRUE(ran("s-new", "s-new"));
  EXPECT_FALSE(registry.live_record("s1")) << "the longest idle without a call made room";
  EXPECT_FALSE(registry.session_table_contains("s1")) << "and was forgotten, not kept as ended";
  EXPECT_TRUE(registry.live_record("s0"));
  EXPECT_TRUE(registry.live_record("s2"));
  EXPECT_TRUE(registry.live_record("work"));
  at += 1s;
  ASSERT_TRUE(ran("s1", "s1")) << "its owner starts it afresh";
  EXPECT_FALSE(registry.live_record("s2"));
  EXPECT_EQ(registry.snapshot_sessions().size(), kLiveSessionsPerTransportKind + 1);
  registry.release_session_call(*busy);
}

TEST_F(Sessions, AKindFullOfNamedSessionsRefusesANewOne) {
  for (std::size_t i = 0; i < kLiveSessionsPerTransportKind; ++i) {
    ASSERT_TRUE(ran("work" + std::to_string(i), "conn-" + std::to_string(i)));
  }
  EXPECT_EQ(registry.resolve_call_session({"conn-x", std::nullopt, "conn-x", true, std::nullopt}),
            std::unexpected(SessionFailure::too_many_sessions));
  EXPECT_EQ(call("work-x", "conn-x"), std::unexpected(SessionFailure::too_many_sessions));
  EXPECT_TRUE(ran("work0", "conn-0")) << "a live session still takes its calls";
  registry.request_session_end("work0", EndKind::ended, true, "conn-0");
  EXPECT_TRUE(ran("work-x", "conn-x")) << "room again once one ended";
}

TEST_F(Sessions, ALiveSessionIsRefusedToAnotherConnectionUntilItsOwnerLetsGo) {
  ASSERT_TRUE(ran("work", ":mcp-A"));
  EXPECT_EQ(call("work", ":http-B"), std::unexpected(SessionFailure::owned_by_mcp_stdio));
  EXPECT_EQ(call("default", ":mcp-A"), std::unexpected(SessionFailure::ended));
  EXPECT_EQ(call("", ":mcp-A"), std::unexpected(SessionFailure::ended));
  EXPECT_EQ(registry.release_transport_sessions(":mcp-A"), 1u);
  EXPECT_TRUE(registry.session_table_contains("work"));
  EXPECT_TRUE(registry.session_key_admitted("work", ":http-B"));
  ASSERT_TRUE(ran("work", ":http-B"));  // adopted: a fresh record of the new owner
  EXPECT_EQ(registry.live_record("work")->owner_transport, ":http-B");
  EXPECT_FALSE(registry.session_table_contains("work"));
  // Ended on request, then its connection lost: never adopted.
  registry.request_session_end("work", EndKind::ended, true, ":http-B");
  EXPECT_EQ(registry.release_transport_sessions(":http-B"), 0u);
  EXPECT_FALSE(registry.session_key_admitted("work", ":mcp-C"));
  EXPECT_EQ(call("work", ":mcp-C"), std::unexpected(SessionFailure::ended));
}

// The next command can arrive while the daemon is still ending the last
// one's sessions (their cleanups run first): it adopts them then too.
TEST_F(Sessions, ASessionEndingWithItsConnectionIsAdoptableWhileItsCleanupsRun) {
  ASSERT_TRUE(ran("work", ":cli-A"));
  std::optional<bool> adoptable;
  registry.install_session_end_observer([&](std::string_view, EndKind, const CursorSummary&) {
    adoptable = registry.session_key_admitted("work", ":cli-B");
  });
  EXPECT_EQ(registry.release_transport_sessions(":cli-A"), 1u);
  EXPECT_EQ(adoptable, true);
  ASSERT_TRUE(ran("work", ":cli-B"));
  EXPECT_EQ(registry.live_record("work")->owner_transport, ":cli-B");
}

// A closing connection's end runs the session's hooks on its own thread; a
// call from the next connection that meets them running waits for their end
// instead of being told to retry.
TEST(SessionCleanup, ACallThatMeetsAnotherCallersCleanupRunningWaitsForItsEnd) {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::thread::id> caller;
  int caller_readings = 0;
  bool in_hook = false;
  Registry registry([&] {
    std::lock_guard lock(mutex);
    if (caller == std::this_thread::get_id()) ++caller_readings;
    changed.notify_all();
    return Instant{} + 1000s;
  });
  registry.register_session_end_hook("slow", [&](const std::string&) -> std::optional<std::string> {
    std::unique_lock lock(mutex);
    in_hook = true;
    changed.notify_all();
    // Held until the call has read the clock at its cleanup run, which finds this one running.
    changed.wait_for(lock, 30s, [&] { return caller_readings >= 2; });
    return std::nullopt;
  });
  auto first = registry.resolve_call_session({"work", std::nullopt, ":cli-A", false, std::nullopt});
  ASSERT_TRUE(first);
  registry.release_session_call(*first);
  auto closing = velmoran::threads::start_joinable("closing", [&] { registry.release_transport_sessions(":cli-A"); });
  ASSERT_TRUE(closing) << closing.error().message;
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return in_hook; });
    caller = std::this_thread::get_id();
  }
  auto next = registry.resolve_call_session({"work", std::nullopt, ":cli-B", false, std::nullopt});
  ASSERT_TRUE(next) << static_cast<int>(next.error());
  EXPECT_EQ(registry.live_record("work")->owner_transport, ":cli-B");
  EXPECT_FALSE(registry.cleanup_status("work").recorded);
}

// While one caller runs a key's hooks, another runs none and is told the
// last run's failures; a key with nothing owed keeps its capture scope.
TEST(SessionCleanup, ASecondCallerWhileTheHooksRunRunsNothing) {
  Registry registry;
  std::mutex mutex;
  std::condition_variable changed;
  bool fail = true;
  bool in_hook = false;
  bool go_on = false;
  int calls = 0;
  registry.register_session_end_hook("gate", [&](const std::string&) -> std::optional<std::string> {
    std::unique_lock lock(mutex);
    ++calls;
    if (fail) return "x";
    in_hook = true;
    changed.notify_all();
    changed.wait_for(lock, 30s, [&] { return go_on; });
    return std::nullopt;
  });
  for (const char* key : {"work", "other"}) {
    auto admitted = registry.resolve_call_session({key, std::nullopt, "t", false, std::nullopt});
    ASSERT_TRUE(admitted);
    registry.release_session_call(*admitted);
  }
  registry.claim_session_capture_scope("other", contract::CaptureScope::desktop);
  const auto untouched = registry.run_session_cleanup("other");
  EXPECT_TRUE(untouched.complete);
  EXPECT_FALSE(untouched.already_running);
  EXPECT_TRUE(registry.capture_scope_for_session("other"));

  registry.end_live_session("work", EndKind::ended, true, std::nullopt);  // its first run fails with "x"
  {
    std::lock_guard lock(mutex);
    fail = false;
  }
  auto first = velmoran::threads::start_joinable("cleanup", [&] { registry.run_session_cleanup("work"); });
  ASSERT_TRUE(first) << first.error().message;
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return in_hook; }));
  }
  const auto second = registry.run_session_cleanup("work");
  EXPECT_TRUE(second.already_running);
  EXPECT_FALSE(second.complete);
  ASSERT_EQ(second.failures.size(), 1u);
  EXPECT_EQ(second.failures[0].hook, "gate");
  EXPECT_EQ(second.failures[0].message, "x");
  {
    std::lock_guard lock(mutex);
    go_on = true;
  }
  changed.notify_all();
  first->join();
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(registry.cleanup_status("work").recorded);
}

// An end of another kind that replaces the record while its hooks run (an
// idle end made permanent) starts the run over on the new record's hooks;
// the second end's own run finds the first running and runs nothing.
TEST(SessionCleanup, AnEndOfAnotherKindWhileTheHooksRunStartsThemOver) {
  Registry registry;
  std::mutex mutex;
  std::condition_variable changed;
  bool in_hook = false;
  bool go_on = false;
  int calls = 0;
  registry.register_session_end_hook("gate", [&](const std::string&) -> std::optional<std::string> {
    std::unique_lock lock(mutex);
    if (++calls > 1) return std::nullopt;
    in_hook = true;
    changed.notify_all();
    changed.wait_for(lock, 30s, [&] { return go_on; });
    return std::nullopt;
  });
  auto admitted = registry.resolve_call_session({"work", std::nullopt, "t", false, std::nullopt});
  ASSERT_TRUE(admitted);
  registry.release_session_call(*admitted);
  auto idle = velmoran::threads::start_joinable(
      "idle end", [&] { registry.end_live_session("work", EndKind::idle_reclaimed, false, std::nullopt); });
  ASSERT_TRUE(idle) << idle.error().message;
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return in_hook; }));
  }
  EXPECT_EQ(registry.end_live_session("work", EndKind::ended, true, std::nullopt), EndResult::made_permanent);
  EXPECT_TRUE(registry.cleanup_status("work").running);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, 1);
    go_on = true;
  }
  changed.notify_all();
  idle->join();
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(registry.cleanup_status("work").recorded);
}

TEST_F(Sessions, ACommandTakesOverTheSessionAnEarlierCommandLeftIdle) {
  ASSERT_TRUE(ran("work", ":cli-A"));
  // The daemon has not yet seen A's connection close.
  auto held = call("work", ":cli-B");
  ASSERT_TRUE(held);
  EXPECT_EQ(registry.live_record("work")->owner_transport, ":cli-B");
  EXPECT_EQ(registry.release_transport_sessions(":cli-A"), 0u);
  // Not while B's call runs, and never across kinds.
  EXPECT_EQ(call("work", ":cli-C"), std::unexpected(SessionFailure::owned_by_cli));
  registry.release_session_call(*held);
  EXPECT_EQ(call("work", ":mcp-D"), std::unexpected(SessionFailure::owned_by_cli));
  ASSERT_TRUE(ran("mine", ":mcp-D"));
  EXPECT_EQ(call("mine", ":cli-C"), std::unexpected(SessionFailure::owned_by_mcp_stdio));
}

// A listing's candidates: the owner's sessions alone, oldest first and
// sessions of one instant by key.
TEST_F(Sessions, OwnedKeysAreTheOwnersOldestFirstThenByKey) {
  ASSERT_TRUE(ran("z", ":mcp-A"));
  at += 1s;
  for (const char* key : {"b", "ab", "a"}) ASSERT_TRUE(ran(key, ":mcp-A"));
  ASSERT_TRUE(ran("other", ":mcp-B"));
  EXPECT_EQ(registry.owned_session_keys(":mcp-A"), (std::vector<std::string>{"z", "a", "ab", "b"}));
  EXPECT_TRUE(registry.owned_session_keys(":mcp-C").empty());
}

TEST_F(Sessions, AnEndDuringACallWaitsForItsReleaseAndKeepsTheFirstKind) {
  auto held = call("work", ":mcp-A");
  ASSERT_TRUE(held);
  EXPECT_EQ(registry.end_live_session("work", EndKind::ended, true, ":mcp-A"), EndResult::nothing);
  registry.request_session_end("work", EndKind::transport_lost, false, ":mcp-A");
  auto rows = registry.snapshot_sessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].ending);
  EXPECT_EQ(registry.live_record("work")->pending_end, EndKind::ended);
  EXPECT_EQ(call("work", ":mcp-A"), std::unexpected(SessionFailure::ending));
  registry.release_session_call(*held);
  EXPECT_FALSE(registry.live_record("work"));
  EXPECT_TRUE(registry.session_table_contains("work"));
  EXPECT_FALSE(registry.session_key_admitted("work", ":mcp-A"));  // ended by the user: no revival
}

// A connection that closes mid-call leaves its session live until the call
// is released; then it ends as lost and another connection may adopt it.
TEST_F(Sessions, AConnectionClosingMidCallEndsItsSessionAtTheRelease) {
  auto held = call("work", ":mcp-A");
  ASSERT_TRUE(held);
  EXPECT_EQ(registry.release_transport_sessions(":mcp-A"), 1u);
  auto rows = registry.snapshot_sessions();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].ending);
  EXPECT_EQ(registry.live_record("work")->pending_end, EndKind::transport_lost);
  registry.release_session_call(*held);
  EXPECT_FALSE(registry.live_record("work"));
  EXPECT_TRUE(registry.session_key_admitted("work", ":http-B"));
}

// "default" is no connection of its own: its sessions end, yet it is never
// listed as closed, so they are not adopted by another.
TEST_F(Sessions, TheDefaultTransportIsNeverListedAsClosed) {
  ASSERT_TRUE(ran("work", "default"));
  EXPECT_EQ(registry.release_transport_sessions("default"), 1u);
  EXPECT_TRUE(registry.session_table_contains("work"));
  EXPECT_FALSE(registry.session_key_admitted("work", ":mcp-B"));
}

// Each end answers what it did: nothing while a guard holds it back, a new
// end, an idle end made permanent (its cleanup recorded and run again), or
// a repeat that changes nothing.
TEST_F(Sessions, EndsAnswerWhatTheyDidAndAMadePermanentEndCleansUpAgain) {
  int cleanups = 0;
  registry.register_session_end_hook("count", [&](const std::string&) -> std::optional<std::string> {
    ++cleanups;
    return std::nullopt;
  });
  // An unknown key: nothing under an owner, an ownerless tombstone without one.
  EXPECT_EQ(registry.end_live_session("ghost", EndKind::ended, false, "t"), EndResult::nothing);
  EXPECT_FALSE(registry.session_table_contains("ghost"));
  EXPECT_EQ(registry.end_live_session("ghost", EndKind::ended, false, std::nullopt), EndResult::ended_now);
  EXPECT_TRUE(registry.session_table_contains("ghost"));
  EXPECT_EQ(registry.end_live_session("ghost", EndKind::ended, false, "t"), EndResult::nothing);
  EXPECT_EQ(registry.end_live_session("ghost", EndKind::ended, true, std::nullopt), EndResult::already_ended);

  ASSERT_TRUE(ran("work", "t"));
  EXPECT_EQ(registry.end_live_session("work", EndKind::idle_reclaimed, false, "t"), EndResult::ended_now);
  EXPECT_TRUE(registry.session_key_admitted("work", "t"));  // its owner may revive it
  EXPECT_EQ(registry.end_live_session("work", EndKind::idle_reclaimed, false, "t"), EndResult::already_ended);
  cleanups = 0;
  EXPECT_EQ(registry.end_live_session("work", EndKind::ended, true, "t"), EndResult::made_permanent);
  EXPECT_FALSE(registry.ended_for_idleness("work"));
  EXPECT_FALSE(registry.session_key_admitted("work", "t"));
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(registry.end_live_session("work", EndKind::ended, true, "t"), EndResult::already_ended);
  EXPECT_EQ(cleanups, 1);

  // However long it idles, a session with a call in flight is not reclaimed.
  auto held = call("busy", "t");
  ASSERT_TRUE(held);
  at += 3600s;
  EXPECT_EQ(registry.reclaim_idle_sessions("", at, 60s), 0u);
  registry.release_session_call(*held);
  at += 61s;
  EXPECT_EQ(registry.reclaim_idle_sessions("", at, 60s), 1u);
  EXPECT_TRUE(registry.ended_for_idleness("busy"));
}

TEST_F(Sessions, AnIdleRuntimeSessionIsReclaimedAndRevivedOnlyByItsOwner) {
  const std::string prefix = runtime_key_prefix(kRuntime);
  std::vector<std::string> revived;
  registry.register_session_start_hook([&](const std::string& key) { revived.push_back(key); });
  ASSERT_TRUE(ran(prefix + "idle", prefix + ":mcp-A"));
  ASSERT_TRUE(ran(prefix + "long", prefix + ":mcp-A"));
  registry.resolve_call_session({prefix + "long", std::nullopt, prefix + ":mcp-A", false, 600s});
  registry.release_session_call(prefix + "long");
  at += 59s;
  ASSERT_TRUE(ran(prefix + "fresh", prefix + ":mcp-A"));
  ASSERT_TRUE(ran("daemon-own", ":mcp-A"));
  at += 2s;
  EXPECT_EQ(registry.reclaim_idle_sessions(prefix, at, 60s), 1u);
  EXPECT_TRUE(registry.session_table_contains(prefix + "idle"));
  EXPECT_TRUE(registry.live_record(prefix + "long"));
  EXPECT_TRUE(registry.live_record(prefix + "fresh"));
  EXPECT_TRUE(registry.live_record("daemon-own"));
  EXPECT_EQ(call(prefix + "idle", prefix + ":mcp-B"), std::unexpected(SessionFailure::ended));
  ASSERT_TRUE(ran(prefix + "idle", prefix + ":mcp-A"));
  EXPECT_EQ(revived, std::vector<std::string>{prefix + "idle"});
  EXPECT_FALSE(registry.session_table_contains(prefix + "idle"));
}

TEST_F(Sessions, APrefixEndsAndPurgesOneRuntimeAndLeavesTheOthers) {
  const std::string mine = runtime_key_prefix(kRuntime);
  const std::string other = runtime_key_prefix(std::string(32, 'e'));
  for (const auto& key : {mine + "a", mine + "b", other + "a", std::string("plain")}) ASSERT_TRUE(ran(key, "t"));
  ASSERT_TRUE(ran(mine + "idle", "t"));
  at += 400s;
  ASSERT_TRUE(ran(mine + "a", "t"));
  EXPECT_EQ(registry.reclaim_idle_sessions(mine + "idle", at, 300s), 1u);
  registry.end_live_session(other + "a", EndKind::ended, true, std::nullopt);
  EXPECT_EQ(registry.sessions_with_prefix(mine), 3u);  // two live, one revivable
  EXPECT_TRUE(registry.snapshot_sessions(mine).empty());
  EXPECT_FALSE(registry.session_key_admitted(mine + "idle", "t"));
  registry.purge_sessions_with_prefix(mine);
  for (const auto& key : {mine + "a", mine + "b", mine + "idle"}) EXPECT_FALSE(registry.session_table_contains(key));
  EXPECT_TRUE(registry.session_table_contains(other + "a"));
  EXPECT_TRUE(registry.live_record("plain"));
}

TEST_F(Sessions, AFailingHookIsRetriedUntilTheCleanupCompletes) {
  int first = 0;
  int second = 0;
  bool fail = true;
  bool throw_once = true;
  registry.register_session_end_hook("session_state", [&](const std::string&) -> std::optional<std::string> {
    ++first;
    return std::nullopt;
  });
  const auto flaky = registry.register_session_end_hook(
      "browser_state", [&](const std::string&) -> std::optional<std::string> {
        ++second;
        if (fail) return "x";
        return std::nullopt;
      });
  registry.register_session_end_hook("once", [&](const std::string&) -> std::optional<std::string> {
    if (std::exchange(throw_once, false)) throw std::runtime_error("boom");
    return std::nullopt;
  });
  ASSERT_TRUE(ran("work", "t"));
  registry.claim_session_capture_scope("work", contract::CaptureScope::desktop);
  EXPECT_EQ(registry.end_live_session("work", EndKind::idle_reclaimed, false, std::nullopt), EndResult::ended_now);
  EXPECT_EQ(registry.capture_scope_for_session("work"), std::nullopt);
  auto status = registry.cleanup_status("work");
  ASSERT_TRUE(status.recorded);
  EXPECT_FALSE(status.complete);
  ASSERT_EQ(status.failures.size(), 2u);
  EXPECT_EQ(status.failures[0].hook, "browser_state");
  EXPECT_EQ(status.failures[0].message, "x");
  EXPECT_EQ(status.failures[1].hook, "once");
  EXPECT_EQ(status.failures[1].message, "cleanup hook panicked");
  // The owner's revival runs the owed hooks first and waits for them.
  EXPECT_EQ(call("work", "t"), std::unexpected(SessionFailure::cleanup_incomplete));
  EXPECT_EQ(registry.cleanup_status("work").failures.size(), 1u);
  fail = false;
  registry.unregister_cleanup_hook(flaky);  // the record keeps the hooks of the moment it ended
  registry.unregister_cleanup_hook(flaky);
  auto run = registry.run_session_cleanup("work");
  EXPECT_TRUE(run.complete);
  EXPECT_TRUE(run.failures.empty());
  EXPECT_EQ(first, 1);  // a hook that succeeded is not called again
  EXPECT_EQ(second, 3);
  EXPECT_FALSE(registry.cleanup_status("work").recorded);
  ASSERT_TRUE(ran("work", "t"));
}

TEST_F(Sessions, ACaptureScopeIsFixedUntilTheEndAndAnEndedSessionClaimsNone) {
  ASSERT_TRUE(ran("work", "t"));
  const auto scope_of = [&](contract::CaptureScope asked) {
    auto held = registry.claim_session_capture_scope("work", asked);
    return held ? std::optional(std::pair(held->desktop_capture_authorized, held->scope)) : std::nullopt;
  };
  const auto desktop = std::pair(true, contract::CaptureScope::desktop);
  EXPECT_EQ(scope_of(contract::CaptureScope::desktop), desktop);
  // The first claim stays: a later one of another scope is told which.
  EXPECT_EQ(scope_of(contract::CaptureScope::window), desktop);
  EXPECT_EQ(registry.end_live_session("work", EndKind::ended, false, std::nullopt), EndResult::ended_now);
  EXPECT_EQ(scope_of(contract::CaptureScope::window), std::nullopt);
  EXPECT_EQ(registry.capture_scope_for_session("work"), std::nullopt);
}

TEST_F(Sessions, TheResetForgetsEverySessionAndHook) {
  bool called = false;
  registry.register_session_end_hook("h", [&](const std::string&) -> std::optional<std::string> {
    called = true;
    return std::nullopt;
  });
  ASSERT_TRUE(ran("live", "t"));
  ASSERT_TRUE(ran("gone", "t"));
  registry.request_session_end("gone", EndKind::idle_reclaimed, false, std::nullopt);
  called = false;
  registry.suspend_runtime(kRuntime);
  registry.reset();
  EXPECT_TRUE(registry.snapshot_sessions().empty());
  EXPECT_FALSE(registry.session_table_contains("gone"));
  EXPECT_FALSE(registry.runtime_authorization_suspended(kRuntime));
  ASSERT_TRUE(ran("gone", "u"));
  registry.request_session_end("gone", EndKind::ended, false, std::nullopt);
  EXPECT_FALSE(called);
}

TEST_F(Sessions, RowsAskEveryProviderForTheCursorAndTheRecording) {
  EXPECT_FALSE(registry.session_cursor_visible("a"));
  EXPECT_FALSE(registry.session_recording_active("a"));
  // One provider, registered first, knows no cursor; the other knows a's,
  // switched on and shown, and b's, switched on but hidden.
  const auto none = registry.register_cursor_provider([](const std::string&) { return CursorSummary{}; });
  const auto shown = registry.register_cursor_provider([](const std::string& key) {
    CursorSummary s;
    if (key == "a" || key == "b") {
      s.custom_theme = 0;
      s.present = s.enabled = true;
      s.visible = key == "a";
    }
    return s;
  });
  const auto recording = registry.register_recording_provider([](const std::string& key) { return key == "a"; });
  const struct {
    const char* key;
    bool visible, recorded;
  } cases[] = {{"a", true, true}, {"b", false, false}, {"c", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(registry.session_cursor_visible(c.key), c.visible) << c.key;
    EXPECT_EQ(registry.session_recording_active(c.key), c.recorded) << c.key;
  }
  registry.unregister_cursor_provider(shown);
  registry.unregister_recording_provider(recording);
  EXPECT_FALSE(registry.session_cursor_visible("a"));
  EXPECT_FALSE(registry.session_recording_active("a"));
  registry.unregister_cursor_provider(none);
}

// Sixteen threads admit, release and end sessions on keys of their own and
// on keys they share; every lock order meets every other.
TEST_F(Sessions, SixteenThreadsOnSharedAndDistinctKeysLeaveTheTablesConsistent) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 300;
  std::atomic<int> hooks{0};
  registry.register_session_end_hook("count", [&](const std::string&) -> std::optional<std::string> {
    hooks.fetch_add(1);
    return std::nullopt;
  });
  std::latch done(kThreads);
  std::atomic<int> admitted{0};
  std::atomic<int> revived{0};
  for (int t = 0; t < kThreads; ++t) {
    auto started = velmoran::threads::start_detached("sessions-" + std::to_string(t), [&, t] {
      // Its own keys on a connection that stays; the shared ones on
      // connections that close and are taken over.
      const std::string mine = "own-" + std::to_string(t) + ":mcp-";
      const std::string transport = "conn-" + std::to_string(t % 4) + ":mcp-";
      for (int i = 0; i < kRounds; ++i) {
        const std::string own = "own-" + std::to_string(t) + "-" + std::to_string(i / 5 % 4);
        const std::string shared = "shared-" + std::to_string(i % 3);
        for (const auto& [key, owner] : {std::pair{own, mine}, std::pair{shared, transport}}) {
          if (auto held = call(key, owner)) {
            admitted.fetch_add(1);
            EXPECT_FALSE(registry.snapshot_sessions().empty());
            registry.release_session_call(*held);
          }
        }
        switch (i % 5) {
          case 0: registry.request_session_end(own, EndKind::ended, true, mine); break;
          case 1: registry.release_transport_sessions(transport); break;
          case 2: registry.end_live_session(shared, EndKind::idle_reclaimed, false, std::nullopt); break;
          case 3: revived.fetch_add(registry.start_session({own, mine, {}, {}}).value_or(false)); break;
          default: registry.run_session_cleanup(shared); break;
        }
      }
      done.count_down();
    });
    ASSERT_TRUE(started) << started.error().message;
  }
  done.wait();
  EXPECT_GT(admitted.load(), 0);
  EXPECT_GT(revived.load(), 0);
  EXPECT_GT(hooks.load(), 0);
  for (const auto& row : registry.snapshot_sessions()) {
    EXPECT_EQ(registry.live_record(row.key)->in_flight, 0u) << row.key;
    EXPECT_FALSE(registry.session_table_contains(row.key)) << row.key;
  }
}

}  // namespace
}  // namespace quv::sessions
