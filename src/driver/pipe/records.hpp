#pragma once

// The records of the daemon's socket, one JSON line each way: the request a
// client writes, the response the daemon answers with, and the daemon's
// metadata that clients compare with their own build. One record serves
// both sides.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json_record.hpp"
#include "base/json_tree.hpp"
#include "driver/engine/services.hpp"

namespace quv::engine {

namespace json = velmoran::json;

constexpr auto json_enum(ObservationOrigin) {
  return json::EnumSpec<ObservationOrigin, 2>{{"mcp_proxy", "direct"}};
}

}  // namespace quv::engine

namespace quv::pipe {

namespace json = velmoran::json;
using engine::ObservationOrigin;

enum class ClientKind : std::uint8_t { cli, python_sdk, typescript_sdk, unknown };
constexpr auto json_enum(ClientKind) {
  return json::EnumSpec<ClientKind, 4>{{"cli", "python_sdk", "typescript_sdk", "unknown"}};
}

// The exit statuses the daemon answers with.
inline constexpr std::int32_t kExitFailure = 1;
inline constexpr std::int32_t kExitBadArguments = 64;
inline constexpr std::int32_t kExitBadRequest = 65;
inline constexpr std::int32_t kExitInvalidResult = 70;
inline constexpr std::int32_t kExitPermissionsPending = 75;
inline constexpr std::int32_t kExitNoAuthority = 77;

// Written with its fields in this order; an absent one is left out. Read
// with keys in any order, unknown keys skipped, a key twice refused, null
// the same as absent; also as an array in the same order.
struct DaemonRequest {
  std::string method;  // "call", "metadata", "list", "shutdown", ...
  std::optional<std::string> name;
  std::optional<boost::json::value> args;
  std::optional<std::string> session_id;
  std::optional<ObservationOrigin> observation_origin;
  std::optional<ClientKind> client_kind;

  static constexpr std::string_view json_name = "DaemonRequest";
  // The array form names the call in full: method, name and args.
  static constexpr json::Rules json_rules{.array_prefix = 3};
  static constexpr auto json_fields = std::tuple{
      json::required("method", &DaemonRequest::method),
      json::omittable("name", &DaemonRequest::name),
      json::omittable("args", &DaemonRequest::args),
      json::omittable("session_id", &DaemonRequest::session_id),
      json::omittable("observation_origin", &DaemonRequest::observation_origin),
      json::omittable("client_kind", &DaemonRequest::client_kind)};
};

// Keys in this order; an absent one is left out, never written as null.
struct DaemonResponse {
  bool ok = false;
  std::optional<boost::json::value> result;
  std::optional<std::string> error;
  std::optional<std::int32_t> exit_code;

  static DaemonResponse success(boost::json::value result) { return {true, std::move(result), {}, {}}; }
  static DaemonResponse failure(std::string error, std::int32_t exit_code) {
    return {false, std::nullopt, std::move(error), exit_code};
  }

  static constexpr std::string_view json_name = "DaemonResponse";
  // An answer in the array form gives all four fields.
  static constexpr json::Rules json_rules{.whole_array = true};
  static constexpr auto json_fields =
      std::tuple{json::required("ok", &DaemonResponse::ok), json::omittable("result", &DaemonResponse::result),
                 json::omittable("error", &DaemonResponse::error),
                 json::omittable("exit_code", &DaemonResponse::exit_code)};
};

// Who answers on the socket; fields in this order.
struct DaemonMetadata {
  std::string driver_version;
  std::string contract_version;
  std::string tools_list_schema_version;
  std::string capability_version;
  std::string mcp_protocol_version;
  std::uint32_t pid = 0;
  bool embedded = false;
  std::optional<std::string> host_bundle_id;
  bool permissions_pending = false;

  static constexpr std::string_view json_name = "DaemonMetadata";
  static constexpr auto json_fields = std::tuple{
      json::required("driver_version", &DaemonMetadata::driver_version),
      json::required("contract_version", &DaemonMetadata::contract_version),
      json::required("tools_list_schema_version", &DaemonMetadata::tools_list_schema_version),
      json::required("capability_version", &DaemonMetadata::capability_version),
      json::required("mcp_protocol_version", &DaemonMetadata::mcp_protocol_version),
      json::required("pid", &DaemonMetadata::pid),
      json::required("embedded", &DaemonMetadata::embedded),
      json::omittable("host_bundle_id", &DaemonMetadata::host_bundle_id),
      json::defaulted("permissions_pending", &DaemonMetadata::permissions_pending)};
};

// This build's metadata, with the process's pid and environment
// (QUV_DRIVER_EMBEDDED exactly "1", QUV_DRIVER_HOST_BUNDLE_ID when set to
// non-empty UTF-8).
DaemonMetadata own_metadata(bool permissions_pending);

// QUV_DRIVER_EMBEDDED is exactly "1".
bool is_embedded_mode();

// One line of compact JSON, without its line feed.
std::string write_line(const DaemonResponse& response);
std::string write_line(const DaemonRequest& request);

}  // namespace quv::pipe
