/*
 * Builds consent requests and carries one through to the provider's answer. make_consent_request
 * fills in the request and seals it with a digest of its canonical JSON; await_confirmation checks
 * expiry and digest, asks the provider on a separate task, and waits for the answer until the
 * deadline. The two tasks share a one-shot channel for the answer and a signal that tells the
 * provider's side the waiter has gone. Only an approval that carries the same digest and arrives
 * in time becomes grant evidence.
 */
#include "driver/authorization/consent_request.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

#include "base/async.hpp"
#include "base/digest.hpp"
#include "base/ids.hpp"
#include "base/signal.hpp"
#include "base/json_tree.hpp"
#include "driver/authorization/risk.hpp"

namespace quv::authorization {

namespace asio = boost::asio;
using boost::json::value;
using Kind = AuthorizationFailure::Kind;

namespace {

using Answer = velmoran::Result<ConfirmationResponse>;

// The provider's answer; what it throws is its failure.
asio::awaitable<Answer> confirmation_of(std::shared_ptr<ConfirmationProvider> provider,
                                        std::shared_ptr<const ProtectedConsentRequest> request) {
  // The co_await must stay inside the try, because an exception from confirm surfaces when this
  // coroutine resumes.
  try {
    co_return co_await provider->confirm(*request);
  } catch (const std::exception& e) {
    co_return velmoran::fail(e.what());
  }
}

// The provider's side of the exchange, on its own task, so the wait for it
// can end at the deadline. Once the waiter has gone (timed out, or its call
// abandoned) `gone` fires and the provider's pending confirm is dropped with
// it, so no prompt outlives the request it was for.
asio::awaitable<void> ask_provider(std::shared_ptr<ConfirmationProvider> provider,
                                   std::shared_ptr<const ProtectedConsentRequest> request,
                                   velmoran::async::Oneshot<Answer> answer, velmoran::async::Signal gone) {
  using namespace asio::experimental::awaitable_operators;
  auto asked = confirmation_of(std::move(provider), std::move(request));
  auto left = gone.wait();
  auto race = std::move(asked) || std::move(left);
  // The first side to finish cancels the other. Index 0 is the provider's answer; index 1 means
  // the waiter has left, so there is nobody to send to.
  auto raced = co_await std::move(race);
  if (raced.index() == 0) answer.send(std::move(std::get<0>(raced)));
}

// Fires the signal when the waiting frame ends, however it ends.
struct FireOnExit {
  velmoran::async::Signal signal;
  FireOnExit() = default;
  // Copying is ruled out because a copy's destructor would also fire, ending the provider's task
  // while the frame still waits.
  FireOnExit(const FireOnExit&) = delete;
  FireOnExit& operator=(const FireOnExit&) = delete;
  ~FireOnExit() { signal.fire(); }
};

// Longer than any wait the timers can measure: no limit.
constexpr std::chrono::milliseconds kUnbounded = std::chrono::hours(24 * 365 * 100);

}  // namespace

ProtectedConsentRequest make_consent_request(const ConsentContext& context, const AuthorizationContext& a,
                                             ConsentSubject subject) {
  ProtectedConsentRequest r;
  r.nonce = velmoran::ids::uuid_v4();
  // fetch_add returns the value before the increment, so concurrent requests sharing this counter
  // get different generations.
  r.generation = context.request_generation->fetch_add(1);
  r.daemon_instance = context.daemon_instance;
  r.permission_mode = a.mode;
  r.managed_policy_sha256 = a.managed_policy_sha256;
  r.user_policy_sha256 = a.user_policy_sha256;
  r.operation = std::move(subject.operation);
  r.risk_class = subject.risk_class;
  r.public_session = consent_session_text(a, subject.session);
  // The subject's own transport session wins, then the context's, and finally the public session
  // text set just above.
  if (subject.transport_session) {
    r.transport_session = std::string(*subject.transport_session);
  } else {
    r.transport_session = a.transport_session ? *a.transport_session : r.public_session;
  }
  r.resource = std::move(subject.resource);
  r.human_summary = std::move(subject.human_summary);
  r.expires_unix_ms = unix_time_ms(context.clocks->wall) + kConsentLifetimeMs;
  // Comes after the other fields are filled in, since the digest is taken over them. A field
  // altered later makes await_confirmation answer scope_mismatch.
  r.request_sha256 = build_consent_request(r);
  return r;
}

value consent_request_document(const ProtectedConsentRequest& r) { return velmoran::json::to_value_of(r); }

// The resource's members are put in byte order too.
std::string canonical_consent_request(const ProtectedConsentRequest& r) {
  return velmoran::json::write_sorted(consent_request_document(r));
}

// Sorted members give the same bytes for the same content, which lets the digest be recomputed and
// compared.
std::string build_consent_request(const ProtectedConsentRequest& r) {
  return velmoran::digest::sha256_hex(canonical_consent_request(r));
}

asio::awaitable<std::expected<GrantEvidence, AuthorizationFailure>> await_confirmation(
    const ConsentContext& context, const ProtectedConsentRequest& request) {
  using Failure = AuthorizationFailure;
  if (!context.provider) co_return std::unexpected(Failure::of(Kind::no_provider));
  const velmoran::time::WallClock& wall = context.clocks->wall;
  // A negative clock value is kept out of the cast: -1 would become 18446744073709551615 and make
  // every request look expired.
  if (const std::int64_t now = wall(); now >= 0 && request.expires_unix_ms < static_cast<std::uint64_t>(now)) {
    co_return std::unexpected(Failure::of(Kind::expired));
  }
  if (build_consent_request(request) != request.request_sha256) {
    co_return std::unexpected(Failure::of(Kind::scope_mismatch));
  }
  auto left = time_left_until(request.expires_unix_ms, wall);
  if (!left) co_return std::unexpected(std::move(left.error()));

  auto ex = co_await asio::this_coro::executor;
  velmoran::async::Oneshot<Answer> answer(ex);
  // Must be declared in this frame before the task is spawned. Each return below, or destruction
  // of the suspended coroutine, then fires the signal and releases the provider's task.
  const FireOnExit waiting;
  // The detached task can outlast the caller's references, so it gets its own copy of the request
  // and shared ownership of the provider.
  asio::co_spawn(ex,
                 ask_provider(context.provider, std::make_shared<const ProtectedConsentRequest>(request), answer,
                              waiting.signal),
                 asio::detached);
  std::optional<Answer> got;
  if (*left >= kUnbounded) {
    got = co_await answer.wait();
  } else if (context.timer_clock) {
    got = co_await answer.wait_for(*context.timer_clock, *left);
  } else {
    got = co_await answer.wait_for(*left);
  }
  // Two layers: an empty optional is a timeout, while a present result may still hold the
  // provider's error.
  if (!got) co_return std::unexpected(Failure::provider_failed("request timed out"));
  if (!*got) co_return std::unexpected(Failure::provider_failed(got->error().full()));
  const ConfirmationResponse& response = **got;
  // Ties the answer to this very request. It precedes the decision, so a decline with another
  // digest reports scope_mismatch.
  if (response.request_sha256 != request.request_sha256) co_return std::unexpected(Failure::of(Kind::scope_mismatch));
  switch (response.decision) {
    case ConfirmationResponse::Decision::decline: co_return std::unexpected(Failure::of(Kind::declined));
    case ConfirmationResponse::Decision::other: co_return std::unexpected(Failure::of(Kind::canceled));
    case ConfirmationResponse::Decision::approve: break;
  }
  // The wall clock is read again because the wait was measured by a timer. With an expiry of 1000,
  // an approval at 1000 passes and one at 1001 does not.
  if (request.expires_unix_ms < unix_time_ms(wall)) co_return std::unexpected(Failure::of(Kind::expired));
  co_return GrantEvidence{request.request_sha256, context.provider->label(), std::make_shared<Latch>(),
                          velmoran::ids::uuid_v4()};
}

}  // namespace quv::authorization
