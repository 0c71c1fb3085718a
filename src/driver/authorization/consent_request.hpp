#pragma once

// A protected consent request: the self-describing document that names what
// is asked, for whom, under which authority and until when, sealed by its
// digest; the confirmation provider that shows it to the user; and the
// exchange that turns the provider's answer into grant evidence or a
// failure.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "driver/authorization/consent_store.hpp"
#include "driver/authorization/refusals.hpp"
#include "driver/contract/listing.hpp"

namespace quv::authorization {

using contract::RiskClass;

inline constexpr std::string_view kConsentRequestSchema = "quv-protected-consent-request-v1";
inline constexpr std::uint64_t kConsentLifetimeMs = 120000;

// Built once; `request_sha256` is the digest of the other members, which the
// field table names: written with the keys in byte order, an absent policy
// digest as null.
struct ProtectedConsentRequest {
  std::string nonce;  // a version-4 UUID
  std::uint64_t generation = 0;
  std::string daemon_instance;
  PermissionMode permission_mode = PermissionMode::standard;
  std::optional<std::string> managed_policy_sha256;
  std::optional<std::string> user_policy_sha256;
  std::string operation;  // the adapter id
  RiskClass risk_class = RiskClass::unclassified;
  std::string public_session;
  std::string transport_session;
  boost::json::value resource;
  std::string human_summary;
  std::uint64_t expires_unix_ms = 0;
  std::string schema{kConsentRequestSchema};
  std::string request_sha256;

  static constexpr std::string_view json_name = "ProtectedConsentRequest";
  static constexpr auto json_rules = velmoran::json::Rules{.byte_ordered = true};
  using S = ProtectedConsentRequest;
  static constexpr auto json_fields = std::tuple{
      velmoran::json::required("daemon_instance", &S::daemon_instance),
      velmoran::json::required("expires_unix_ms", &S::expires_unix_ms),
      velmoran::json::required("generation", &S::generation),
      velmoran::json::required("human_summary", &S::human_summary),
      velmoran::json::optional("managed_policy_sha256", &S::managed_policy_sha256),
      velmoran::json::required("nonce", &S::nonce),
      velmoran::json::required("operation", &S::operation),
      velmoran::json::required("permission_mode", &S::permission_mode),
      velmoran::json::required("public_session", &S::public_session),
      velmoran::json::required("resource", &S::resource),
      velmoran::json::required("risk_class", &S::risk_class),
      velmoran::json::required("schema", &S::schema),
      velmoran::json::required("transport_session", &S::transport_session),
      velmoran::json::optional("user_policy_sha256", &S::user_policy_sha256)};
};

// What a caller asks about; the rest comes from the contexts.
struct ConsentSubject {
  std::string operation;
  RiskClass risk_class = RiskClass::unclassified;
  boost::json::value resource;
  std::string human_summary;
  std::optional<std::string_view> session;  // the call's session name
  // The connection the request is for, when the caller knows it; else the
  // context's, else the public session's text.
  std::optional<std::string_view> transport_session;
};

// Takes the next generation and a fresh nonce; the deadline is two minutes
// from now by the context's wall clock.
ProtectedConsentRequest make_consent_request(const ConsentContext& context, const AuthorizationContext& authorization,
                                             ConsentSubject subject);
// The fourteen members as the canonical document is written.
boost::json::value consent_request_document(const ProtectedConsentRequest& request);
// The document written canonically: no white space, every object's members
// in byte order of their names.
std::string canonical_consent_request(const ProtectedConsentRequest& request);
// The digest of that text: 64 lower-case hex digits.
std::string build_consent_request(const ProtectedConsentRequest& request);

struct ConfirmationResponse {
  enum class Decision : std::uint8_t { approve, decline, other };
  std::string request_sha256;  // of the request the user saw
  Decision decision = Decision::other;
};

// Puts one request in front of the user and waits for the answer, or an
// error text.
class ConfirmationProvider {
 public:
  virtual ~ConfirmationProvider() = default;
  [[nodiscard]] virtual std::string_view label() const = 0;
  virtual boost::asio::awaitable<velmoran::Result<ConfirmationResponse>> confirm(
      const ProtectedConsentRequest& request) = 0;
};

// Hands the request to the context's provider and waits at most until its
// deadline; records nothing.
boost::asio::awaitable<std::expected<GrantEvidence, AuthorizationFailure>> await_confirmation(
    const ConsentContext& context, const ProtectedConsentRequest& request);

}  // namespace quv::authorization
