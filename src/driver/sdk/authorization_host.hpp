#pragma once

// An embedding host that decides protected operations itself: the runtime
// asks its authorization host, which hands the host a self-contained record
// of what is asked and returns the host's decision to the engine.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "driver/authorization/consent_request.hpp"
#include "driver/sdk/quv_driver.h"

namespace quv::sdk {

inline constexpr std::string_view kAuthorizationRequestSchema = "quv-driver-authorization-request-v1";
inline constexpr std::string_view kTrustedSdkAuthorizationHost = "trusted_sdk_authorization_host_v1";

// What the embedding host implements: a decision on one request record, or
// the text of why it could not decide.
class DriverAuthorizationHost {
 public:
  virtual ~DriverAuthorizationHost() = default;
  virtual boost::asio::awaitable<velmoran::Result<authorization::ConfirmationResponse>> authorize(
      boost::json::value request) = 0;
};

// The record the host decides from: the schema, the request's identifying
// texts, the mode and class as words, the optional texts when present, and
// the resource as compact JSON text.
boost::json::value authorization_request_record(const authorization::ProtectedConsentRequest& request);

// The runtime's authorization host over `host`; its failures read
// "authorization host failed: <why>".
std::shared_ptr<authorization::ConfirmationProvider> trusted_sdk_authorization_host(
    std::shared_ptr<DriverAuthorizationHost> host);

// A C host's callback as a DriverAuthorizationHost.
std::shared_ptr<DriverAuthorizationHost> c_authorization_host(QuvAuthorizationCallback callback, void* user_data);

}  // namespace quv::sdk
