#pragma once

// The records an embedding host configures a private worker's runtime
// with, read by the one set of record rules: members in any order, unknown
// ones skipped, a known one twice refused, or an array of every member in
// order.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "driver/authorization/ceiling.hpp"
#include "driver/sdk/abi.hpp"

namespace quv::daemon {

// The worker's form of the runtime's authorization: the plain mode names.
struct RuntimeAuthorizationRecord : authorization::RuntimeAuthorizationOptions {
  static constexpr std::string_view json_name = "RuntimeAuthorizationOptions";
  static constexpr auto json_rules = velmoran::json::Rules{.whole_array = true};
  static constexpr auto json_fields = authorization::runtime_authorization_fields();
};

struct ConfiguredDriverOptions {
  bool claude_code_compatibility = false;
  RuntimeAuthorizationRecord authorization;

  static constexpr std::string_view json_name = "ConfiguredDriverOptions";
  static constexpr auto json_rules = velmoran::json::Rules{.whole_array = true};
  using S = ConfiguredDriverOptions;
  static constexpr auto json_fields =
      std::tuple{velmoran::json::required("claude_code_compatibility", &S::claude_code_compatibility),
                 velmoran::json::required("authorization", &S::authorization)};
};

struct WorkerInitialization {
  ConfiguredDriverOptions configured_driver;
  std::string host_bundle_id;

  static constexpr std::string_view json_name = "WorkerInitialization";
  static constexpr auto json_rules = velmoran::json::Rules{.whole_array = true};
  using S = WorkerInitialization;
  static constexpr auto json_fields =
      std::tuple{velmoran::json::required("configured_driver", &S::configured_driver),
                 velmoran::json::required("host_bundle_id", &S::host_bundle_id)};
};

// The options as the host-options resolution takes them.
sdk::AbiDriverOptions driver_options(const ConfiguredDriverOptions& configured);

}  // namespace quv::daemon
