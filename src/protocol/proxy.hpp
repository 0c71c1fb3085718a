#pragma once

// The state of the host's model proxy as the service last learned it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.hpp"

namespace velmoran::protocol {

struct ProxyLimit {
  std::string name;  // says what window it measures
  double used = 0.0;  // fraction consumed; 1.0 is all of it
  std::optional<std::int64_t> resets_at;  // ms since the epoch, when reported

  static constexpr std::string_view json_name = "ProxyLimit";
  static constexpr auto json_fields = std::tuple{json::required("name", &ProxyLimit::name),
                                                 json::required("used", &ProxyLimit::used),
                                                 json::defaulted("resets_at", &ProxyLimit::resets_at)};
  friend bool operator==(const ProxyLimit&, const ProxyLimit&) = default;
};

struct ProxyAccount {
  std::string id;
  std::string provider;
  std::string name;
  bool disabled = false;
  bool sign_in = false;  // must be signed in again
  std::optional<std::string> error;
  std::vector<ProxyLimit> limits;

  using A = ProxyAccount;
  static constexpr std::string_view json_name = "ProxyAccount";
  static constexpr auto json_fields = std::tuple{
      json::required("id", &A::id),           json::required("provider", &A::provider),
      json::required("name", &A::name),       json::defaulted("disabled", &A::disabled),
      json::defaulted("sign_in", &A::sign_in), json::defaulted("error", &A::error),
      json::defaulted("limits", &A::limits)};
  friend bool operator==(const ProxyAccount&, const ProxyAccount&) = default;
};

// The highest `used` of one limit within one time bucket.
struct ProxySample {
  std::int64_t start = 0;
  std::string account;  // a ProxyAccount's id
  std::string limit;    // a ProxyLimit's name
  double used = 0.0;

  static constexpr std::string_view json_name = "ProxySample";
  static constexpr auto json_fields = std::tuple{
      json::required("start", &ProxySample::start), json::required("account", &ProxySample::account),
      json::required("limit", &ProxySample::limit), json::required("used", &ProxySample::used)};
  friend bool operator==(const ProxySample&, const ProxySample&) = default;
};

// Versions as the proxy reports them, not compared here.
struct ProxyUpdate {
  std::string running;
  std::string latest;

  static constexpr std::string_view json_name = "ProxyUpdate";
  static constexpr auto json_fields = std::tuple{json::required("running", &ProxyUpdate::running),
                                                 json::required("latest", &ProxyUpdate::latest)};
  friend bool operator==(const ProxyUpdate&, const ProxyUpdate&) = default;
};

// Whether each key is set, never the key: no part of a key's text belongs
// in this record.
struct Proxy {
  std::string url;
  bool key = false;
  bool management_key = false;
  std::uint32_t models = 0;  // 0 when the model list failed
  std::optional<std::string> models_error;
  std::optional<std::string> error;  // reading the accounts failed
  std::vector<ProxyAccount> accounts;
  std::vector<ProxySample> samples;  // ascending start
  std::optional<ProxyUpdate> update;

  using P = Proxy;
  static constexpr std::string_view json_name = "Proxy";
  static constexpr auto json_fields = std::tuple{
      json::required("url", &P::url),         json::defaulted("key", &P::key),
      json::defaulted("management_key", &P::management_key), json::defaulted("models", &P::models),
      json::defaulted("models_error", &P::models_error), json::defaulted("error", &P::error),
      json::defaulted("accounts", &P::accounts), json::defaulted("samples", &P::samples),
      json::defaulted("update", &P::update)};
  friend bool operator==(const Proxy&, const Proxy&) = default;
};

}  // namespace velmoran::protocol
