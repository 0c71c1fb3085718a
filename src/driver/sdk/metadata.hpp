#pragma once

// What a driver says of itself, and the rule that holds a daemon to this
// build's contract: the four versions must match byte for byte, whatever
// its driver version.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_record.hpp"
#include "driver/pipe/records.hpp"
#include "driver/sdk/error.hpp"

namespace quv::sdk {

struct DriverMetadata {
  std::string driver_version;
  std::string contract_version;
  std::string tools_list_schema_version;
  std::string capability_version;
  std::string mcp_protocol_version;
  std::uint32_t pid = 0;
  bool embedded = false;
  std::optional<std::string> host_bundle_id;

  static constexpr std::string_view json_name = "DriverMetadata";
  // Read from the native export's text, a failure says where it stopped.
  static constexpr velmoran::json::Rules json_rules{.positions = true};
  using S = DriverMetadata;
  static constexpr auto json_fields =
      std::tuple{velmoran::json::required("driver_version", &S::driver_version),
                 velmoran::json::required("contract_version", &S::contract_version),
                 velmoran::json::required("tools_list_schema_version", &S::tools_list_schema_version),
                 velmoran::json::required("capability_version", &S::capability_version),
                 velmoran::json::required("mcp_protocol_version", &S::mcp_protocol_version),
                 velmoran::json::required("pid", &S::pid),
                 velmoran::json::required("embedded", &S::embedded),
                 velmoran::json::optional("host_bundle_id", &S::host_bundle_id)};
  friend bool operator==(const S&, const S&) = default;
};

DriverMetadata driver_metadata_of(const pipe::DaemonMetadata& daemon);

// The record the native export wrote: exactly one JSON document with only
// blanks around it, a key given twice refused; a fault is `Protocol`
// "invalid native metadata JSON: <why> at line L column C".
SdkResult<DriverMetadata> native_metadata_of(std::string text);

// `Protocol` "incompatible daemon: <which version> <value> does not match SDK <ours>".
SdkResult<void> check_daemon_metadata(const pipe::DaemonMetadata& daemon);

// The daemon's record once its versions match this build's, read on the
// calling thread: an unreachable daemon is a `Transport` error.
SdkResult<DriverMetadata> read_compatible_metadata(const std::string& socket);

}  // namespace quv::sdk
