/*
 * Turns a failed authorization into the code and message a refused call reports, and works out how
 * long a consent deadline still has to run. authorization_refusal takes its text from
 * authorization_failure_message and picks the code by kind, while bounded_manifest_or_failure and
 * time_left_until create failures of their own. The time is read through the clock passed in, and
 * no state is kept between calls.
 */
#include "driver/authorization/refusals.hpp"

#include <limits>

namespace quv::authorization {

using Kind = AuthorizationFailure::Kind;

std::string authorization_failure_message(const AuthorizationFailure& f) {
  switch (f.kind) {
    case Kind::no_provider: return "no request-bound confirmation provider is available";
    case Kind::declined: return "confirmation was declined";
    case Kind::canceled: return "confirmation was canceled";
    case Kind::provider_failed: return "confirmation provider failed: " + f.detail;
    case Kind::host_failure: return f.detail;
    case Kind::scope_mismatch: return "confirmation response did not match the exact request digest";
    case Kind::expired: return "confirmation expired before activation";
    case Kind::outside_manifest: return "protected resource is outside the capability manifest: " + f.detail;
  }
  return f.detail;
}

Refusal authorization_refusal(AuthorizationFailure f) {
  std::string message = authorization_failure_message(f);
  switch (f.kind) {
    case Kind::no_provider: return {"authorization_required", std::move(message)};
    case Kind::declined: return {"authorization_declined", std::move(message)};
    case Kind::canceled: return {"authorization_canceled", std::move(message)};
    case Kind::provider_failed: return {"authorization_host_failed", std::move(message)};
    case Kind::host_failure:
      // Only a host failure may bring its own code. f is a by-value copy, so moving out of it
      // leaves the caller's failure intact.
      return {f.code ? std::move(*f.code) : std::string("authorization_host_failed"), std::move(message)};
    case Kind::scope_mismatch: return {"authorization_scope_mismatch", std::move(message)};
    case Kind::expired: return {"authorization_expired", std::move(message)};
    case Kind::outside_manifest: return {"bounded_resource_outside_manifest", std::move(message)};
  }
  return {"authorization_host_failed", std::move(message)};
}

std::expected<const CapabilityManifest*, AuthorizationFailure> bounded_manifest_or_failure(
    const std::shared_ptr<const CapabilityManifest>& manifest) {
  // The pointer does not own the manifest, so the caller's shared_ptr must outlive its use.
  if (manifest) return manifest.get();
  return std::unexpected(AuthorizationFailure::outside_manifest("bounded mode has no approved capability manifest"));
}

std::uint64_t unix_time_ms(const velmoran::time::WallClock& wall) {
  const std::int64_t now = wall();
  // A negative reading cast directly would wrap to a huge time and make ordinary deadlines look
  // expired.
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

std::expected<std::chrono::milliseconds, AuthorizationFailure> time_left_until(std::uint64_t deadline_ms,
                                                                              const velmoran::time::WallClock& wall) {
  const std::uint64_t now = unix_time_ms(wall);
  // This also keeps the subtraction below from wrapping under zero.
  if (deadline_ms <= now) return std::unexpected(AuthorizationFailure::of(Kind::expired));
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  const std::uint64_t left = deadline_ms - now;
  // The count is signed, so a larger remainder is capped instead of turning negative.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(left > kMax ? kMax : left));
}

}  // namespace quv::authorization
