#pragma once

// What went wrong in an exchange with the model proxy: a message for the user
// and a class that tells the caller whether trying again can help.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/net/http.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace velmoran::agent::proxy {

// Where a user sets the proxy: the desktop's page for it, on every host.
inline constexpr std::string_view kWhereToSetProxy = "under Settings \u203a Proxy";

struct FailureKind {
  enum class Class : std::uint8_t { transient, overflow, unauthorized, no_server_compaction, other };
  Class cls = Class::other;
  std::optional<std::chrono::nanoseconds> retry_after;  // transient only

  static FailureKind transient(std::optional<std::chrono::nanoseconds> after = std::nullopt) {
    return {Class::transient, after};
  }
  static FailureKind of(Class c) { return {c, std::nullopt}; }
  friend bool operator==(const FailureKind&, const FailureKind&) = default;
};

struct Failure {
  std::string message;
  FailureKind kind;
  friend bool operator==(const Failure&, const Failure&) = default;
};

FailureKind classify_failure(bool from_http, std::uint16_t status, std::string_view text);
Failure status_failure(std::uint16_t status, std::optional<std::chrono::nanoseconds> retry_delay,
                       std::string_view body);
Failure event_failure(json::View value);
Failure unreachable_failure(std::string_view address, const Error& error);
Failure not_a_proxy_failure();
// A streamed event whose data did not read as JSON.
Failure not_json_failure(const json::ReadError& error);
// A streamed event of type `event` that reads as JSON, but with a field of
// another type than its kind of event has; `what` names the field.
Failure wrong_shape_failure(std::string_view event, std::string_view what);

std::optional<std::string> error_detail(json::View value);
std::string clip_detail(std::string_view text);

std::optional<std::chrono::nanoseconds> retry_delay(const http::Headers& headers);
std::optional<std::chrono::nanoseconds> header_seconds(const http::Headers& headers,
                                                       std::string_view name, double divisor);

}  // namespace velmoran::agent::proxy
