#pragma once

// Why a protected call was not admitted: the eight failures with their
// messages and stable codes, the refusal a failure becomes, and the two
// clock readings the consent deadline is judged by.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "driver/authorization/manifest.hpp"

namespace quv::authorization {

struct AuthorizationFailure {
  enum class Kind : std::uint8_t {
    no_provider,
    declined,
    canceled,
    provider_failed,
    host_failure,
    scope_mismatch,
    expired,
    outside_manifest,
  };
  Kind kind = Kind::no_provider;
  std::string detail;                // provider_failed, host_failure, outside_manifest
  std::optional<std::string> code;   // host_failure only

  static AuthorizationFailure of(Kind kind) { return {kind, {}, std::nullopt}; }
  static AuthorizationFailure provider_failed(std::string message) {
    return {Kind::provider_failed, std::move(message), std::nullopt};
  }
  static AuthorizationFailure outside_manifest(std::string message) {
    return {Kind::outside_manifest, std::move(message), std::nullopt};
  }
};

// The refused result's two texts: structured as {"status":"refused",
// "refusal":{"code","message"}}, with the message as its error text.
struct Refusal {
  std::string code;
  std::string message;
};

std::string authorization_failure_message(const AuthorizationFailure& failure);
Refusal authorization_refusal(AuthorizationFailure failure);

// The manifest, or the outside-manifest failure of a bounded mode without one.
std::expected<const CapabilityManifest*, AuthorizationFailure> bounded_manifest_or_failure(
    const std::shared_ptr<const CapabilityManifest>& manifest);

// Whole milliseconds since the epoch by `wall` (0 before it).
std::uint64_t unix_time_ms(const velmoran::time::WallClock& wall = &velmoran::time::wall_ms);
// What is left until the deadline, or expired when it is not later than now.
std::expected<std::chrono::milliseconds, AuthorizationFailure> time_left_until(
    std::uint64_t deadline_ms, const velmoran::time::WallClock& wall = &velmoran::time::wall_ms);

}  // namespace quv::authorization
