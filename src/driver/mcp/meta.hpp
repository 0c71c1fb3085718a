#pragma once

// The two forms of the protocol side by side: a classic client opens with
// initialize, a client of the per-request form names its version and
// capabilities in every request's params._meta. The checks of that
// metadata, the connection's gate, the decoration of versioned answers, and
// the precheck of a tools/call.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "driver/mcp/wire.hpp"

namespace quv::mcp {

inline constexpr std::string_view kPerRequestVersion = "2026-07-28";
inline constexpr std::string_view kClassicVersion = "2025-06-18";
inline constexpr std::string_view kServerName = "quv-driver";

// A finished error response, or whether the request is versioned (it
// carried per-request metadata that passed every check).
std::expected<bool, Response> parse_mcp_meta(const Request& request);

// The front end's gate: a request passes with valid metadata, as an
// initialize (which marks the connection), or on a connection already
// initialized; any other is refused "Missing required per-request MCP
// metadata". Yields the versioned flag.
std::expected<bool, Response> check_mcp_metadata(const Request& request, bool& legacy_initialized);

// A versioned success whose result is an object gets "resultType", the
// server's identity in "_meta", and for discovery, list and read methods
// the caching hints; anything else comes back unchanged.
Response server_info_meta(bool versioned, std::string_view method, Response response);

// The first tool object of an advertised "tools" array whose "name" is the
// string `name`, byte for byte; elements of another shape never match.
const boost::json::value* advertised_tool(const boost::json::array& tools, std::string_view name);
bool tool_is_advertised(const boost::json::array& tools, std::string_view name);

// For a tools/call, its params as read: unreadable params, arguments that
// are no object, and (versioned only) a tool that is not advertised are
// answered -32602 under `id`; anything else passes.
std::optional<Response> check_tool_call_request(const velmoran::Result<ToolCallParams>& params,
                                                boost::json::value id, bool versioned,
                                                const std::function<bool(std::string_view)>& advertised);

}  // namespace quv::mcp
