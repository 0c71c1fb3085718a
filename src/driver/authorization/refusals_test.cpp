// The eight refusals and the consent deadline's clock readings.

#include <gtest/gtest.h>

#include "driver/authorization/refusals.hpp"

namespace quv::authorization {
namespace {

// Covers each kind once, and host_failure twice: without a code it falls back to
// authorization_host_failed, with one it passes that code through. The manifest case takes its
// failure from bounded_manifest_or_failure, so the null path is checked too.
TEST(Refusals, EachFailureHasItsMessageAndCode) {
  using F = AuthorizationFailure;
  using K = F::Kind;
  struct Case {
    F failure;
    const char* code;
    const char* message;
  } cases[] = {
      {F::of(K::no_provider), "authorization_required", "no request-bound confirmation provider is available"},
      {F::of(K::declined), "authorization_declined", "confirmation was declined"},
      {F::of(K::canceled), "authorization_canceled", "confirmation was canceled"},
      {F::provider_failed("request timed out"), "authorization_host_failed",
       "confirmation provider failed: request timed out"},
      {{K::host_failure, "browser is gone", std::nullopt}, "authorization_host_failed", "browser is gone"},
      {{K::host_failure, "browser is gone", "browser_consent_required"}, "browser_consent_required", "browser is gone"},
      {F::of(K::scope_mismatch), "authorization_scope_mismatch",
       "confirmation response did not match the exact request digest"},
      {F::of(K::expired), "authorization_expired", "confirmation expired before activation"},
      {bounded_manifest_or_failure(nullptr).error(), "bounded_resource_outside_manifest",
       "protected resource is outside the capability manifest: bounded mode has no approved capability manifest"},
  };
  for (auto& c : cases) {
    // The failure is copied into the call, so c.failure still has its detail for the direct
    // message check below.
    const Refusal r = authorization_refusal(c.failure);
    EXPECT_EQ(r.code, c.code) << c.message;
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(authorization_failure_message(c.failure), c.message);
  }
}

TEST(Refusals, TheDeadlineIsExpiredInItsOwnMillisecond) {
  // A clock fixed at 5000 makes the edges exact: 5000 and 4999 are expired, and 5001 leaves one
  // millisecond.
  const velmoran::time::WallClock now = [] { return std::int64_t{5000}; };
  EXPECT_FALSE(time_left_until(5000, now));
  EXPECT_FALSE(time_left_until(4999, now));
  EXPECT_EQ(time_left_until(5001, now).value(), std::chrono::milliseconds(1));
  // UINT64_MAX - 5000 does not fit the signed count, so the result is the cap.
  EXPECT_EQ(time_left_until(UINT64_MAX, now).value().count(), INT64_MAX);
  // A clock before the epoch reads as 0 and does not wrap.
  EXPECT_EQ(unix_time_ms([] { return std::int64_t{-5}; }), 0u);
}

}  // namespace
}  // namespace quv::authorization
