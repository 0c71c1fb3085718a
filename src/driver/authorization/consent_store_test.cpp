// The consent store: scope digests, grant keys, when a grant stays live,
// what takes and ends grants, and the process-termination records.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/digest.hpp"
#include "driver/authorization/consent_store.hpp"
#include "driver/authorization/manifest_test_support.hpp"

namespace quv::authorization {
namespace {

using boost::json::parse;
using namespace std::chrono_literals;

constexpr std::string_view kRuntime = "0123456789abcdef0123456789abcdef";

// A store whose monotonic clock is moved by hand. `clock` must be declared before `store`, whose
// initialiser reads it.
struct Store {
  std::shared_ptr<velmoran::test_support::ManualClock> clock = std::make_shared<velmoran::test_support::ManualClock>();
  // No provider is needed, since these tests work on the store directly and never ask for consent.
  std::shared_ptr<ConsentStore> store = std::make_shared<ConsentStore>(std::make_shared<const ConsentContext>(
      make_consent_context(nullptr, testing::fixed_clocks(1'000'000, clock))));

  // Copies mode and policy digests from `a`, so the grant is live under `a` until one of them
  // changes or time runs out. Each grant gets its own latch, so revoking one leaves the others
  // alone. The "d" inside the grant plays no part in lookups, which go by the key.
  ProtectedGrant grant(const AuthorizationContext& a, std::uint64_t idle_secs, std::uint64_t absolute_secs) const {
    const Instant now = clock->now();
    return {"computer_history", "d", GrantEvidence{"sha", "test", std::make_shared<Latch>(), "id"},
            a.managed_policy_sha256, a.user_policy_sha256, now, now, std::chrono::seconds(idle_secs),
            std::chrono::seconds(absolute_secs), a.mode};
  }
};

// Has no session, transport or policy digest; tests that need one set it themselves.
AuthorizationContext context() {
  AuthorizationContext a;
  a.runtime_id = std::string(kRuntime);
  return a;
}

TEST(ConsentStore, ScopeDigestsAreCanonical) {
  // Members are swapped in the outer and the inner object, while the array keeps its order.
  EXPECT_EQ(protected_scope_digest("clipboard", parse(R"({"a":1,"b":{"y":[1,"x"],"x":null}})")),
            protected_scope_digest("clipboard", parse(R"({"b":{"x":null,"y":[1,"x"]},"a":1})")));
  EXPECT_NE(protected_scope_digest("clipboard", parse("{}")), protected_scope_digest("computer_history", parse("{}")));
  EXPECT_EQ(protected_scope_digest("clipboard", parse("{}")).size(), 64u);
  // The hashed bytes: sorted members, no spaces, only quote, backslash and
  // control characters escaped, shortest floats.
  EXPECT_EQ(protected_scope_digest("clipboard", parse(R"({"z":[0.1,-3],"a":"\u0001\u00e9\"\\/\n"})")),
            velmoran::digest::sha256_hex(
                "{\"adapter_id\":\"clipboard\",\"resource\":{\"a\":\"\\u0001\u00e9\\\"\\\\/\\n\",\"z\":[0.1,-3]}}"));
}

TEST(ConsentStore, GrantKeysNameTheSession) {
  struct Case {
    // The first two are set on the context, `session` is passed with the call.
    std::optional<std::string> label, transport;
    std::optional<std::string> session;
    std::string runtime_session, transport_session;
  };
  const std::string ns = "__quv_runtime_" + std::string(kRuntime) + ":";
  // The second row shows that a name already carrying the runtime's prefix does not get it twice:
  // "a" is cut out, used for the transport, and prefixed once for the session. In the last row the
  // context's label and transport win over the call's session.
  const Case cases[] = {
      {{}, {}, {}, ns + "compatibility", "compatibility"},
      {{}, {}, ns + "a", ns + "a", "a"},
      {{}, {}, "other", ns + "other", "other"},
      {"p", "t", ns + "a", ns + "p", "t"},
  };
  for (const auto& c : cases) {
    AuthorizationContext a = context();
    a.public_session = c.label;
    a.transport_session = c.transport;
    const GrantKey key = protected_grant_key(a, c.session, "clipboard", "d");
    EXPECT_EQ(key.daemon_generation, kRuntime);
    EXPECT_EQ(key.runtime_session, c.runtime_session);
    EXPECT_EQ(key.transport_session, c.transport_session);
  }
}

TEST(ConsentStore, AGrantLivesWhileItIsUsedAndNothingChanged) {
  struct Case {
    const char* name;
    // Each gap passes before its lookup, so `live` needs one entry for each gap.
    std::vector<std::chrono::seconds> gaps;  // between the lookups
    std::function<void(AuthorizationContext&)> change;
    std::vector<bool> live;  // what each lookup finds
  };
  // 1799 s is one second short of the idle limit, so each hit renews the grant in time. In the
  // idle row the second lookup follows at once and still misses, because the first removed the
  // grant.
  const Case cases[] = {
      {"used every 1799 s", {1799s, 1799s, 1799s}, nullptr, {true, true, true}},
      {"idle exactly its idle lifetime", {1800s, 0s}, nullptr, {false, false}},
      {"another mode", {0s}, [](AuthorizationContext& a) { a.mode = PermissionMode::bounded; }, {false}},
      {"another managed policy", {0s}, [](AuthorizationContext& a) { a.managed_policy_sha256 = "m"; }, {false}},
      {"another user policy", {0s}, [](AuthorizationContext& a) { a.user_policy_sha256 = "u"; }, {false}},
  };
  for (const auto& c : cases) {
    Store s;
    AuthorizationContext a = context();
    // Built before the change. The key holds neither mode nor policy digests, so those rows do
    // reach the stored grant and fail its liveness check, rather than missing the map entry.
    const GrantKey key = protected_grant_key(a, std::nullopt, "computer_history", "d");
    ProtectedGrant g = s.grant(a, 1800, 28800);
    // Kept apart from the store, so the latch can still be read after the grant is erased.
    const auto revoked = g.evidence.revoked;
    insert_protected_grant(*s.store, key, g);
    if (c.change) c.change(a);
    std::vector<bool> live;
    for (auto gap : c.gaps) {
      s.clock->advance(gap);
      live.push_back(find_protected_grant(*s.store, key, a).has_value());
    }
    EXPECT_EQ(live, c.live) << c.name;
    // The latch must be set exactly when the last lookup missed: a live grant is not revoked, a
    // dropped one is.
    EXPECT_EQ(revoked->is_set(), !c.live.back()) << c.name;
  }
  // 28800 s after it was made, however often it was used.
  Store s;
  const AuthorizationContext a = context();
  const GrantKey key = protected_grant_key(a, std::nullopt, "computer_history", "d");
  insert_protected_grant(*s.store, key, s.grant(a, 1800, 28800));
  // 16 × 1799 s = 28784 s, with no gap reaching the idle limit of 1800 s.
  for (int i = 0; i < 16; ++i) {
    s.clock->advance(1799s);
    ASSERT_TRUE(find_protected_grant(*s.store, key, a)) << i;
  }
  // Only 16 s idle, so it is the absolute limit alone that ends the grant here.
  s.clock->advance(16s);  // 28800 s in all
  EXPECT_FALSE(find_protected_grant(*s.store, key, a));
}

TEST(ConsentStore, TakingEndingAndDroppingRevoke) {
  Store s;
  const AuthorizationContext a = context();
  // Taking what was never granted gives nothing and is no error.
  EXPECT_FALSE(take_protected_grant(*s.store, a, std::nullopt, "clipboard", parse("{}")));
  // `take_protected_grant` works out the scope digest from the resource itself, so the grant has
  // to be stored under that digest and not under a made-up one.
  const GrantKey taken = protected_grant_key(a, std::nullopt, "clipboard", protected_scope_digest("clipboard", parse("{}")));
  insert_protected_grant(*s.store, taken, s.grant(a, 60, 60));
  auto evidence = take_protected_grant(*s.store, a, std::nullopt, "clipboard", parse("{}"));
  ASSERT_TRUE(evidence);
  EXPECT_TRUE(evidence->revoked->is_set());
  EXPECT_FALSE(find_protected_grant(*s.store, taken, a));

  // A second grant under the key replaces the first, which is not revoked
  // but can no longer be found.
  const GrantKey replaced = protected_grant_key(a, std::nullopt, "clipboard", "r");
  ProtectedGrant first = s.grant(a, 60, 60);
  ProtectedGrant second = s.grant(a, 60, 60);
  second.evidence.request_sha256 = "second";
  // Fetched before the move below, which would leave `first` with a null latch pointer.
  const auto first_revoked = first.evidence.revoked;
  insert_protected_grant(*s.store, replaced, std::move(first));
  insert_protected_grant(*s.store, replaced, std::move(second));
  // `value()` throws when nothing is found, so a missing grant fails the test.
  EXPECT_EQ(find_protected_grant(*s.store, replaced, a).value().evidence.request_sha256, "second");
  EXPECT_FALSE(first_revoked->is_set());

  // Ending "a" ends grants whose session or transport component is "a", exactly.
  std::map<std::string, std::shared_ptr<Latch>> revoked;
  // These keys are put together by hand, without the runtime prefix, so that the session component
  // can be exactly "a". "ab" and "A" guard against matching by prefix or without regard to case.
  for (auto [name, runtime_session, transport] :
       {std::tuple{"transport a", "x", "a"}, {"session a", "a", "y"}, {"ab", "ab", "ab"}, {"A", "A", "A"}}) {
    GrantKey key{std::string(kRuntime), runtime_session, transport, "clipboard", "d"};
    ProtectedGrant g = s.grant(a, 60, 60);
    revoked[name] = g.evidence.revoked;
    insert_protected_grant(*s.store, std::move(key), std::move(g));
  }
  EXPECT_EQ(s.store->end_session("a").size(), 2u);
  EXPECT_TRUE(revoked["transport a"]->is_set());
  EXPECT_TRUE(revoked["session a"]->is_set());
  EXPECT_FALSE(revoked["ab"]->is_set());
  EXPECT_FALSE(revoked["A"]->is_set());
  // The first call erased what it revoked, so a repeat finds nothing.
  EXPECT_TRUE(s.store->end_session("a").empty());
  // This is the only pointer to the store, so resetting it runs the destructor. The latches
  // outlive it through the map above.
  s.store.reset();  // the store goes with the runtime: what it held is revoked
  EXPECT_TRUE(revoked["ab"]->is_set());
  EXPECT_TRUE(revoked["A"]->is_set());
}

TEST(ConsentStore, ProcessRecordsProveOnlyTheSameProcess) {
  ProcessTerminationTable table;
  // The three values are the pid, the start time and the executable.
  record_consent_grant(table, "s", {10, 5, "/usr/bin/editor"});
  EXPECT_TRUE(find_consent_grant(table, "s", {10, 5, std::nullopt}));  // no executable: pid and start time decide
  EXPECT_FALSE(find_consent_grant(table, "t", {10, 5, "/usr/bin/editor"}));  // records of sessions never mix
  EXPECT_TRUE(has_consent_grant(table, "s", 10));
  // The pid now belongs to another process: forgotten, and still refused.
  EXPECT_FALSE(find_consent_grant(table, "s", {10, 6, "/usr/bin/editor"}));
  EXPECT_FALSE(has_consent_grant(table, "s", 10));
  // Even the fingerprint first recorded no longer matches, since the mismatch above erased its
  // record.
  EXPECT_FALSE(find_consent_grant(table, "s", {10, 5, "/usr/bin/editor"}));
  record_consent_grant(table, "s", {11, std::nullopt, std::nullopt});
  EXPECT_FALSE(find_consent_grant(table, "s", {11, 1, std::nullopt}));  // absent start time matches only absent
  record_consent_grant(table, "s", {12, 1, "/bin/a"});
  // With equal pid and start time, two different executables are enough to make it another
  // process.
  EXPECT_FALSE(find_consent_grant(table, "s", {12, 1, "/bin/b"}));
  record_consent_grant(table, "s", {13, 1, "/bin/a"});
  // Needs no fingerprint: the whole session goes, whichever processes it holds.
  table.forget_session("s");
  EXPECT_FALSE(has_consent_grant(table, "s", 13));
}

}  // namespace
}  // namespace quv::authorization
