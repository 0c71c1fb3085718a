#pragma once

// The admission of one protected class for one call: the capability
// manifest's coverage first, in every mode; a driver-owned process in
// standard mode; then what the class's profile behaviour says under the
// mode, which in standard mode may mean asking the user for consent.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "driver/authorization/consent_store.hpp"
#include "driver/authorization/refusals.hpp"

namespace quv::authorization {

struct AdmissionRequest {
  std::string_view adapter_id;
  const boost::json::value& resource;  // the attested scope
  const AuthorizationContext& authorization;
  std::optional<std::string_view> session;  // the call's session name
  ConsentStore& store;
  std::string human_summary;  // one sentence, shown in the consent prompt
};

// Admitted, with the live grant that authorized it when one did.
using Admission = std::optional<ProtectedGrant>;

boost::asio::awaitable<std::expected<Admission, AuthorizationFailure>> admit_protected_operation(
    AdmissionRequest request);

// The decision for a class that needs no consent under the mode (the
// manifest's coverage, a driver-owned process, the profile's rule); none
// when the class must be consented to.
std::optional<std::expected<void, AuthorizationFailure>> admit_without_consent(
    std::string_view adapter_id, const boost::json::value& resource, const AuthorizationContext& authorization);

}  // namespace quv::authorization
