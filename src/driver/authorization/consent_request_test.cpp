// Consent requests: their canonical document and digest (checked against an
// outside implementation), and the exchange with a scripted provider.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "base/async_test_support.hpp"
#include "base/json.hpp"
#include "base/json_tree.hpp"
#include "base/signal.hpp"
#include "base/test_support.hpp"
#include "driver/authorization/consent_request.hpp"

namespace quv::authorization {
namespace {

namespace asio = boost::asio;
using Decision = ConfirmationResponse::Decision;

// Answers as set, after moving the wall clock to `answer_at`, when given.
struct Provider final : ConfirmationProvider {
  // The context's wall clock reads this same integer, so a write made inside confirm changes the
  // time the context reports from then on.
  std::shared_ptr<std::int64_t> wall;
  std::optional<std::int64_t> answer_at;
  std::expected<Decision, std::string> answer = Decision::approve;
  std::optional<std::string> digest;  // answers for another request when set
  // Counts the prompts, which separates a refusal made before the user was asked (0) from one made
  // on the answer (1).
  int asked = 0;
  explicit Provider(std::shared_ptr<std::int64_t> w) : wall(std::move(w)) {}
  [[nodiscard]] std::string_view label() const override { return "scripted"; }
  asio::awaitable<velmoran::Result<ConfirmationResponse>> confirm(
      const ProtectedConsentRequest& request) override {
    // Counted before any return, so a provider that then fails has still been asked once.
    ++asked;
    // The clock moves before the response is returned, so the answer arrives at `answer_at`
    // although the request was sent earlier.
    if (answer_at) *wall = *answer_at;
    if (!answer) co_return velmoran::fail(answer.error());
    // Without a set digest the response echoes the digest of the request it was handed; that echo
    // binds the approval to this request.
    co_return ConfirmationResponse{digest.value_or(request.request_sha256), *answer};
  }
};

// One context with a scripted provider and a wall clock the test can set. The member order
// matters: members are initialised as declared, so `wall` must exist before `provider`, and both
// before `context`.
struct Exchange {
  std::shared_ptr<std::int64_t> wall = std::make_shared<std::int64_t>(1'800'000'000'000);
  std::shared_ptr<Provider> provider = std::make_shared<Provider>(wall);
  // The lambda holds a copy of the pointer, not of the number, so each reading follows later
  // writes to `wall`.
  ConsentContext context = make_consent_context(
      provider, clocks_of([w = wall] { return *w; }, std::make_shared<velmoran::test_support::ManualClock>()));
  AuthorizationContext authorization;

  // Can be const although it uses up a generation, because the counter sits behind a shared
  // pointer in the context. Repeated calls on one Exchange therefore give 1, then 2.
  ProtectedConsentRequest request(boost::json::value resource = boost::json::object{}) const {
    return make_consent_request(context, authorization,
                                {"computer_history", RiskClass::r2, std::move(resource), "Allow it", std::nullopt});
  }
  // Folds approval and failure into one text, so that a table row needs a single expected string
  // for either.
  std::string outcome(const ProtectedConsentRequest& r) const {
    std::string out;
    velmoran::test_support::run([&](asio::io_context&) -> asio::awaitable<void> {
      auto evidence = co_await await_confirmation(context, r);
      // The label is a string_view; the explicit string lets it be joined to the literal.
      out = evidence ? "approved by " + std::string(evidence->provider_label)
                     : authorization_refusal(std::move(evidence.error())).message;
    });
    return out;
  }
};

TEST(ConsentRequest, TheDigestIsThatOfTheSortedDocument) {
  Exchange e;
  e.authorization.managed_policy_sha256 = "m";
  // Chosen to strain the canonical form: keys out of byte order at both levels, a negative number,
  // a null, quotes, backslashes, control characters, and characters of two, three and four UTF-8
  // bytes.
  const auto resource = boost::json::parse(
      R"({"z":[3,-1,{"b":true,"a":null}],"text":"quote\" back\\ ctl\u0001\u001f tab\t é \u2028 😀","kind":"x"})");
  const ProtectedConsentRequest first = e.request(resource);
  // The outside script gets the document as plain serialized JSON and must print the same digest
  // and a newline, so an error shared by the C++ writer and its digest would still show.
  velmoran::test_support::NodePeer node("consent_digest.mjs",
                                        {velmoran::json::serialize(consent_request_document(first))});
  EXPECT_EQ(node.read_all(), first.request_sha256 + "\n");
  EXPECT_EQ(canonical_consent_request(first), velmoran::json::write_sorted(consent_request_document(first)));
  EXPECT_EQ(first.generation, 1u);
  // The starting time plus the lifetime: 1'800'000'000'000 + 120'000 ms.
  EXPECT_EQ(first.expires_unix_ms, 1'800'000'120'000u);
  EXPECT_EQ(first.public_session, "compatibility");
  // An absent policy digest is a null member, not a missing one.
  const auto document = consent_request_document(first);
  // An assertion, since `at` below throws when the member is missing.
  ASSERT_TRUE(document.as_object().contains("user_policy_sha256"));
  EXPECT_TRUE(document.at("user_policy_sha256").is_null());
  EXPECT_EQ(document.at("managed_policy_sha256"), "m");
  // The next request differs in nonce and generation, and so in digest.
  const ProtectedConsentRequest second = e.request(resource);
  EXPECT_EQ(second.generation, 2u);
  EXPECT_NE(second.nonce, first.nonce);
  EXPECT_NE(second.request_sha256, first.request_sha256);
  // Members in another order, same document.
  ProtectedConsentRequest reordered = first;
  // Only object members change places; the array keeps its order, which is part of its meaning.
  // The digest is computed afresh from the members, so the stored `request_sha256` copied from
  // `first` has no effect on it.
  reordered.resource = boost::json::parse(
      R"({"kind":"x","text":"quote\" back\\ ctl\u0001\u001f tab\t é \u2028 😀","z":[3,-1,{"a":null,"b":true}]})");
  EXPECT_EQ(build_consent_request(reordered), first.request_sha256);
}

// The `expires_unix_ms` of a request made by a new Exchange; it has to follow both the starting
// time there and the lifetime.
constexpr std::int64_t kDeadline = 1'800'000'120'000;

TEST(ConsentRequest, TheExchangeAcceptsOnlyATimelyApprovalOfThisRequest) {
  struct Case {
    const char* name;
    std::function<void(Exchange&, ProtectedConsentRequest&)> setup;
    std::string outcome;
    int asked;
  };
  // The two time checks differ at the deadline itself: an answer arriving at `kDeadline` still
  // counts, but a request is no longer sent once the clock reads `kDeadline`.
  const Case cases[] = {
      {"approved", nullptr, "approved by scripted", 1},
      {"approved in the deadline's own millisecond",
       [](Exchange& e, ProtectedConsentRequest&) { e.provider->answer_at = kDeadline; }, "approved by scripted", 1},
      {"approved a millisecond late",
       [](Exchange& e, ProtectedConsentRequest&) { e.provider->answer_at = kDeadline + 1; },
       "confirmation expired before activation", 1},
      {"declined", [](Exchange& e, ProtectedConsentRequest&) { e.provider->answer = Decision::decline; },
       "confirmation was declined", 1},
      {"neither approved nor declined", [](Exchange& e, ProtectedConsentRequest&) { e.provider->answer = Decision::other; },
       "confirmation was canceled", 1},
      {"approved for a digest one character off",
       [](Exchange& e, ProtectedConsentRequest& r) {
         std::string other = r.request_sha256;
         // Turns a final '0' into '1' and any other digit into '0', so the text always differs and
         // keeps its length.
         other.back() = other.back() == '0' ? '1' : '0';
         e.provider->digest = other;
       },
       "confirmation response did not match the exact request digest", 1},
      {"provider failed", [](Exchange& e, ProtectedConsentRequest&) { e.provider->answer = std::unexpected("gone"); },
       "confirmation provider failed: gone", 1},
      {"changed after it was sealed",
       [](Exchange&, ProtectedConsentRequest& r) { r.human_summary = "Allow something else"; },
       "confirmation response did not match the exact request digest", 0},
      {"expired before it was sent", [](Exchange& e, ProtectedConsentRequest&) { *e.wall = kDeadline; },
       "confirmation expired before activation", 0},
      {"no provider", [](Exchange& e, ProtectedConsentRequest&) { e.context.provider = nullptr; },
       "no request-bound confirmation provider is available", 0},
  };
  for (const auto& c : cases) {
    Exchange e;
    // Made before the setup runs, so the deadline is `kDeadline` in every row, and a change to the
    // request comes after its digest was taken.
    ProtectedConsentRequest r = e.request();
    if (c.setup) c.setup(e, r);
    EXPECT_EQ(e.outcome(r), c.outcome) << c.name;
    // Also valid in the row without a provider: that one clears the context's pointer, while the
    // Exchange keeps its own.
    EXPECT_EQ(e.provider->asked, c.asked) << c.name;
  }
}

// Keeps the person's prompt up until its answer comes, which it never does;
// `up` tells whether that prompt is still pending.
struct SilentProvider final : ConfirmationProvider {
  std::shared_ptr<bool> up = std::make_shared<bool>(false);
  // Nothing here sets it, so the wait below does not end with an answer.
  velmoran::async::Signal never;
  [[nodiscard]] std::string_view label() const override { return "silent"; }
  asio::awaitable<velmoran::Result<ConfirmationResponse>> confirm(const ProtectedConsentRequest&) override {
    // The destructor runs however the coroutine ends, by return, by exception or by destruction of
    // its frame, so `up` cannot stay true once the prompt is gone.
    struct Shown {
      std::shared_ptr<bool> up;
      ~Shown() { *up = false; }
    } shown{up};
    *up = true;
    co_await never.wait();
    co_return velmoran::fail("answered");
  }
};

TEST(ConsentRequest, AnUnansweredRequestTimesOutAndTakesItsPromptWithIt) {
  auto provider = std::make_shared<SilentProvider>();
  // Every timer is due at once: the two minutes pass without a wait.
  auto clock = std::make_shared<velmoran::test_support::ManualClock>(true);
  // The manual clock is passed twice, for grant lifetimes and for timing the wait. The wall clock
  // stands still, so the request is still 120'000 ms from its deadline when it is sent.
  const ConsentContext context =
      make_consent_context(provider, clocks_of([] { return std::int64_t{1'800'000'000'000}; }, clock), clock);
  const ProtectedConsentRequest request = make_consent_request(
      context, AuthorizationContext{}, {"computer_history", RiskClass::r2, boost::json::object{}, "Allow it", std::nullopt});
  std::string out;
  // Declared after all that the coroutine refers to, so it is destroyed first, along with any
  // frame it still holds.
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto evidence = co_await await_confirmation(context, request);
    out = evidence ? "approved" : authorization_refusal(std::move(evidence.error())).message;
  }, asio::detached);
  // Run until the answer, then let what it set off settle: a prompt left
  // pending would keep the loop busy for good.
  while (out.empty() && io.run_one() > 0) {
  }
  // Runs only what is ready and never blocks, so a prompt left waiting fails the check on `up`
  // instead of hanging the test.
  io.poll();
  // The timeout is reported as a provider failure, not with the expiry text that a late answer
  // gets.
  EXPECT_EQ(out, "confirmation provider failed: request timed out");
  EXPECT_FALSE(*provider->up);
}

}  // namespace
}  // namespace quv::authorization
