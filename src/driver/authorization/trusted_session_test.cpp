// Trusted sessions on a ceiling built by hand and a virtual clock: the
// refusals in their order, the bindings a live context holds, and every
// way a context ends.

#include <gtest/gtest.h>

#include <chrono>

#include "base/test_support.hpp"
#include "driver/authorization/manifest_test_support.hpp"
#include "driver/authorization/trusted_session.hpp"

namespace quv::authorization {
namespace {

using namespace std::chrono_literals;
using E = SessionAuthorizationError;
using M = PermissionMode;
using policy::Lifetime;

constexpr std::int64_t kWall = 1'800'000'000'000;

struct Host {
  std::shared_ptr<velmoran::test_support::ManualClock> monotonic = std::make_shared<velmoran::test_support::ManualClock>();
  std::shared_ptr<const Clocks> clocks = testing::fixed_clocks(kWall, monotonic);
  bool accepting = true;
  std::shared_ptr<DaemonAuthorizationCeiling> ceiling;
  explicit Host(std::set<M> modes = {M::standard, M::bounded, M::unrestricted}, bool acknowledged = true,
                bool delegation = true, std::optional<Lifetime> max_ttl = Lifetime{3600, 0},
                std::optional<Lifetime> max_idle = Lifetime{600, 0}) {
    policy::RuntimeAuthorizationCeiling limits;
    limits.allowed_modes = std::move(modes);
    limits.unrestricted_acknowledged = acknowledged;
    limits.session_mode_delegation_enabled = delegation;
    limits.max_session_ttl = max_ttl;
    limits.max_idle_ttl = max_idle;
    limits.user_policy_sha256 = "ab";
    ceiling = std::make_shared<DaemonAuthorizationCeiling>(std::move(limits));
  }
  [[nodiscard]] OwningRuntime owner() {
    return {nullptr, [this] { return accepting; }, ceiling, clocks};
  }
  std::expected<std::shared_ptr<TrustedSession>, E> open(TrustedSessionRequest r) {
    return authorize_trusted_session(owner(), std::move(r));
  }
  std::size_t live() const {
    std::lock_guard lock(ceiling->contexts_mutex);
    return ceiling->contexts.size();
  }
};

TrustedSessionRequest request(std::string session, M mode = M::standard, Lifetime ttl = {600, 0},
                              Lifetime idle = {60, 0}, std::shared_ptr<const CapabilityManifest> manifest = nullptr) {
  return {session, "transport-" + session, ttl, idle, std::move(manifest), mode};
}

std::shared_ptr<const CapabilityManifest> manifest(const Host& host, std::optional<std::uint64_t> expires,
                                                   std::optional<std::uint64_t> idle) {
  auto m = std::make_shared<CapabilityManifest>();
  m->allowed_tools = {"click"};
  testing::start_lifetime(*m, host.clocks, expires, idle);
  return m;
}

std::string outcome(const std::expected<std::shared_ptr<TrustedSession>, E>& r) {
  return r ? "ok" : std::string(session_authorization_message(r.error()));
}

TEST(TrustedSessions, RefusalsInTheirOrder) {
  auto refused = [](Host& host, TrustedSessionRequest r) { return outcome(host.open(std::move(r))); };
  Host host;
  Host stopping;
  stopping.accepting = false;
  Host environment({M::standard}, false, false, std::nullopt, std::nullopt);
  Host narrow({M::standard, M::unrestricted}, false);
  Host unbounded({M::standard}, false, true, std::nullopt, Lifetime{600, 0});
  EXPECT_EQ(refused(stopping, request("a")), "the owning runtime is not accepting new sessions");
  EXPECT_EQ(refused(environment, request("a")), "trusted per-session mode delegation is not enabled for this daemon");
  EXPECT_EQ(refused(narrow, request("a", M::bounded)),
            "the requested session mode is outside the daemon authorization ceiling");
  EXPECT_EQ(refused(narrow, request("a", M::unrestricted)),
            "unrestricted session mode lacks trusted launch-time risk acceptance");
  const std::string lifetimes = "session and idle TTLs must be non-zero and within the daemon ceiling";
  EXPECT_EQ(refused(host, request("a", M::standard, {0, 0})), lifetimes);
  EXPECT_EQ(refused(host, request("a", M::standard, {600, 0}, {0, 0})), lifetimes);
  EXPECT_EQ(refused(unbounded, request("a", M::standard, {1, 0}, {1, 0})), lifetimes);
  EXPECT_EQ(refused(host, request("a", M::standard, {3600, 1}, {60, 0})), lifetimes);
  EXPECT_EQ(refused(host, request("a", M::standard, {3600, 0}, {600, 1})), lifetimes);
  EXPECT_EQ(refused(host, request("a", M::standard, {600, 0}, {600, 1})), lifetimes);
  EXPECT_EQ(refused(host, request("a", M::bounded)), "bounded mode requires an immutable capability manifest");
  EXPECT_EQ(refused(host, request("a", M::bounded, {600, 0}, {60, 0}, manifest(host, std::nullopt, 60))),
            "the capability manifest is invalid for the selected permission mode");
  auto idled = manifest(host, 3600, 60);
  host.monotonic->advance(61s);
  EXPECT_EQ(refused(host, request("a", M::standard, {600, 0}, {60, 0}, idled)),
            "the capability manifest is invalid for the selected permission mode");
  EXPECT_EQ(host.live(), 0u);

  // Equal lifetimes at the ceiling pass; so does a bounded session with a
  // lasting manifest, and a standard one with a lifeless manifest.
  auto equal = host.open(request("b", M::standard, {600, 0}, {600, 0}));
  EXPECT_EQ(outcome(equal), "ok");
  auto bounded = host.open(request("c", M::bounded, {3600, 0}, {600, 0}, manifest(host, 3600, 600)));
  EXPECT_EQ(outcome(bounded), "ok");
  auto lifeless = host.open(request("d", M::standard, {600, 0}, {60, 0}, manifest(host, std::nullopt, std::nullopt)));
  EXPECT_EQ(outcome(lifeless), "ok");
  EXPECT_EQ(refused(host, request("b")), "the public or transport session is already bound to a live authorization context");
  auto transport = request("e");
  transport.transport_session = "transport-b";
  EXPECT_EQ(refused(host, transport), "the public or transport session is already bound to a live authorization context");
  EXPECT_EQ(host.live(), 3u);
}

TEST(TrustedSessions, LeasesConnectionsAndTheirContexts) {
  Host host;
  const Id128 generation = host.ceiling->daemon_generation;
  const HostLease lease{random_id128(), generation};
  const ActionConnection connection{random_id128(), generation, lease.id};
  auto first = authorize_trusted_session(host.owner(), request("a"), lease, connection);
  ASSERT_TRUE(first);
  EXPECT_EQ(outcome(authorize_trusted_session(host.owner(), request("b"), lease, connection)),
            "the action connection already has an authorization context");
  EXPECT_EQ(outcome(authorize_trusted_session(host.owner(), request("b"), {lease.id, random_id128()},
                                              {random_id128(), generation, lease.id})),
            "the trusted host or action connection belongs to another daemon generation");
  EXPECT_EQ(outcome(authorize_trusted_session(host.owner(), request("b"), lease,
                                              {random_id128(), generation, random_id128()})),
            "the action connection is not owned by this trusted host lease");

  auto resolved = [&](const ActionConnection& c, std::string_view session) {
    auto r = resolve_connection_context(*host.ceiling, c, session, "transport-" + std::string(session));
    return r ? "ok" : std::string(session_authorization_message(r.error()));
  };
  EXPECT_EQ(resolved(connection, "a"), "ok");
  EXPECT_EQ(resolved(connection, "z"), "the public or transport session does not match the bound authorization context");
  EXPECT_EQ(resolved({random_id128(), generation, lease.id}, "a"), "the action connection has no live authorization context");
  EXPECT_EQ(resolved({connection.id, random_id128(), lease.id}, "a"),
            "the trusted host or action connection belongs to another daemon generation");
  const auto& context = *(*first)->context();
  EXPECT_EQ(context.mode, M::standard);
  EXPECT_EQ(context.absolute_deadline, static_cast<UnixMillis>(kWall) + 600'000);
  EXPECT_EQ(context.user_policy_sha256, "ab");
  EXPECT_FALSE(context.managed_policy_sha256);
  EXPECT_TRUE(context.host_lease_bound);
  EXPECT_EQ(context.host_lease_id, lease.id);

  host.monotonic->advance(60s);  // idle as long as its lifetime: ended
  EXPECT_EQ(resolved(connection, "a"), "the authorization context expired");
  EXPECT_EQ(host.live(), 0u);
  EXPECT_TRUE(context.ended->is_set());
}

TEST(TrustedSessions, EveryEndIsFinal) {
  Host host;
  // Revoked by its connection: the next call through it has lapsed.
  auto a = *host.open(request("a"));
  revoke_connection_context(*host.ceiling, a->connection());
  EXPECT_EQ(session_manifest_in_force(*a->context()).value_or("ok"), "authorization context expired");
  EXPECT_EQ(host.live(), 0u);

  // Ending a session ends every context of its host lease.
  auto b = *host.open(request("b"));
  const HostLease lease = b->host_lease();
  auto sibling = *authorize_trusted_session(host.owner(), request("c"), lease,
                                           {random_id128(), host.ceiling->daemon_generation, lease.id});
  auto sibling_context = sibling->context();
  EXPECT_EQ(host.live(), 2u);
  b.reset();
  EXPECT_EQ(host.live(), 0u);
  EXPECT_TRUE(sibling_context->ended->is_set());
  EXPECT_EQ(outcome(host.open(request("b"))), "ok");  // its sessions are free again

  // Lapsed contexts are purged by the next authorization.
  auto d = *host.open(request("d", M::standard, {120, 0}, {60, 0}));
  host.monotonic->advance(121s);
  EXPECT_EQ(outcome(host.open(request("d"))), "ok");

  // Shutdown ends all: a context still held is refused from then on.
  auto e = *host.open(request("e"));
  EXPECT_EQ(session_manifest_in_force(*e->context()).value_or("ok"), "ok");
  revoke_all_authorization_contexts(*host.ceiling);
  EXPECT_EQ(host.live(), 0u);
  EXPECT_EQ(session_manifest_in_force(*e->context()).value_or("ok"), "authorization context expired");
}

TEST(TrustedSessions, AContextThatEndsWhileItIsOpenedLeavesNothingBound) {
  Host host;
  // Every reading of this clock is a minute after the last, so the context
  // has lapsed by the time the connection is resolved.
  auto ticking = std::make_shared<const Clocks>(Clocks{[] { return kWall; }, [m = host.monotonic] {
                                                         m->advance(60s);
                                                         return m->now();
                                                       }});
  auto owner = host.owner();
  owner.clocks = ticking;
  EXPECT_EQ(outcome(authorize_trusted_session(owner, request("a"))), "the authorization context expired");
  EXPECT_EQ(host.live(), 0u);
  EXPECT_EQ(outcome(host.open(request("a"))), "ok");
}

}  // namespace
}  // namespace quv::authorization
