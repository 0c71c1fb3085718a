#pragma once

// The client side of the per-user driver daemon: one connection per
// request, one JSON line out, one JSON line back. The daemon listens on a
// Unix socket (where the Windows build has its named pipe); the client
// refuses a socket that another user owns before it writes a byte.

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "driver/engine/services.hpp"

namespace quv::engine {

namespace json = velmoran::json;

constexpr auto json_enum(ObservationOrigin) {
  return json::EnumSpec<ObservationOrigin, 2>{{"mcp_proxy", "direct"}};
}

enum class DaemonClientKind : std::uint8_t { cli, python_sdk, typescript_sdk, unknown };
constexpr auto json_enum(DaemonClientKind) {
  return json::EnumSpec<DaemonClientKind, 4>{{"cli", "python_sdk", "typescript_sdk", "unknown"}};
}

// Written with its fields in this order; an absent one is left out.
struct DaemonRequest {
  std::string method;  // "call", "metadata", "list", "shutdown", ...
  std::optional<std::string> name;
  std::optional<boost::json::value> args;  // as the caller built them
  std::optional<std::string> session_id;
  std::optional<ObservationOrigin> observation_origin;
  std::optional<DaemonClientKind> client_kind;

  static constexpr std::string_view json_name = "DaemonRequest";
  static constexpr auto json_fields = std::tuple{
      json::required("method", &DaemonRequest::method),
      json::omittable("name", &DaemonRequest::name),
      json::omittable("args", &DaemonRequest::args),
      json::omittable("session_id", &DaemonRequest::session_id),
      json::omittable("observation_origin", &DaemonRequest::observation_origin),
      json::omittable("client_kind", &DaemonRequest::client_kind)};
};

// Read as the daemon wrote it: unknown keys skipped, a key twice refused,
// null the same as absent; also as an array of the four in this order.
struct DaemonResponse {
  bool ok = false;
  std::optional<boost::json::value> result;
  std::optional<std::string> error;
  std::optional<std::int32_t> exit_code;

  static constexpr std::string_view json_name = "DaemonResponse";
  static constexpr auto json_fields =
      std::tuple{json::required("ok", &DaemonResponse::ok), json::optional("result", &DaemonResponse::result),
                 json::optional("error", &DaemonResponse::error),
                 json::optional("exit_code", &DaemonResponse::exit_code)};
};

// The daemon's socket, the one name the daemon and its clients share:
// "quv-driver.sock" ("quv-driver-local.sock" for the local development
// flavour) in $XDG_RUNTIME_DIR, else /tmp/quv-driver-<uid>.sock.
std::filesystem::path daemon_socket_path(bool local_flavour = false);

// Blocking: connects (retrying every 50 ms for 3 s while the daemon starts),
// checks the socket and its peer belong to this user, writes the request,
// reads one line back. A well-formed answer is returned whatever its `ok`.
velmoran::Result<DaemonResponse> send_daemon_request(const std::string& socket_path,
                                                     const DaemonRequest& request);

}  // namespace quv::engine
