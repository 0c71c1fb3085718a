/*
 * Decides whether a request follows the per-request form or the classic handshake, and finishes
 * versioned answers to match. The gate parses the metadata first and falls back to a flag the
 * caller keeps for the connection; the boolean it yields is the one the answer decoration and the
 * tools/call precheck take. Refusals come back as complete error responses, ready to be written.
 */
#include "driver/mcp/meta.hpp"

#include <string>

#include "base/version.hpp"

namespace quv::mcp {

using boost::json::object;
using boost::json::value;

namespace {

constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";

// Both integer kinds are needed because Boost.JSON stores integers above the int64 range as
// uint64. A null id or a fraction such as 1.5 is refused.
bool usable_id(const std::optional<value>& id) {
  return id && (id->is_string() || id->is_int64() || id->is_uint64());
}

}  // namespace

std::expected<bool, Response> parse_mcp_meta(const Request& request) {
  const object* params = request.params ? request.params->if_object() : nullptr;
  const value* meta = params ? params->if_contains("_meta") : nullptr;
  const object* meta_object = meta ? meta->if_object() : nullptr;
  // Either key alone is enough, so half-filled metadata gets an error naming what is missing
  // instead of passing as a classic request. Discovery counts as versioned even without params.
  const bool versioned = request.method == "server/discover" ||
                         (meta_object && (meta_object->contains(kVersionKey) || meta_object->contains(kCapabilitiesKey)));
  if (!versioned) {
    if (meta && !meta_object) return std::unexpected(invalid_params_response(request, "MCP _meta must be an object"));
    return false;
  }
  if (request.jsonrpc != "2.0" || !usable_id(request.id)) {
    // Answered under a null id even if the request's id is usable and only jsonrpc is wrong.
    return std::unexpected(error_response(nullptr, -32600, "Invalid JSON-RPC request"));
  }
  if (!params) return std::unexpected(invalid_params_response(request, "MCP params must be an object"));
  const value* version = meta_object ? meta_object->if_contains(kVersionKey) : nullptr;
  if (!version || !version->is_string()) {
    return std::unexpected(invalid_params_response(request, "Missing or invalid MCP protocolVersion metadata"));
  }
  if (version->get_string() != kPerRequestVersion) {
    return std::unexpected(unsupported_protocol_version_response(
        id_of(request), object{{"requested", *version}, {"supported", boost::json::array{kPerRequestVersion}}}));
  }
  // meta_object cannot be null here, since the version was found in it.
  const value* capabilities = meta_object->if_contains(kCapabilitiesKey);
  if (!capabilities || !capabilities->is_object()) {
    return std::unexpected(invalid_params_response(request, "Missing or invalid MCP clientCapabilities metadata"));
  }
  return true;
}

std::expected<bool, Response> check_mcp_metadata(const Request& request, bool& legacy_initialized) {
  auto versioned = parse_mcp_meta(request);
  // Returns for refusals and versioned requests alike before the flag is touched, so a versioned
  // initialize does not open the connection to classic requests.
  if (!versioned || *versioned) return versioned;
  if (request.method == "initialize") {
    legacy_initialized = true;
    return false;
  }
  if (legacy_initialized) return false;
  return std::unexpected(invalid_params_response(request, "Missing required per-request MCP metadata"));
}

Response server_info_meta(bool versioned, std::string_view method, Response response) {
  auto* result = response.result();
  if (!versioned || !result || !result->is_object()) return response;
  auto& o = result->get_object();
  o["resultType"] = "complete";
  // Creates a null member if there is none; null or any other non-object is then replaced, while
  // an object keeps its own keys. The reference has to be used before ttlMs and cacheScope are
  // inserted, because growing the object may move its members.
  auto& meta = o["_meta"];
  if (!meta.is_object()) meta = object{};
  meta.get_object()["io.modelcontextprotocol/serverInfo"] = object{{"name", kServerName}, {"version", velmoran::kDriverVersion}};
  if (method == "server/discover" || method.ends_with("/list") || method.ends_with("/read")) {
    o["ttlMs"] = 0;
    o["cacheScope"] = "private";
  }
  return response;
}

// The pointer refers into `tools` and is valid only while that array is alive and unchanged.
const value* advertised_tool(const boost::json::array& tools, std::string_view name) {
  for (const auto& tool : tools) {
    const object* o = tool.if_object();
    const value* n = o ? o->if_contains("name") : nullptr;
    if (n && n->is_string() && n->get_string() == name) return &tool;
  }
  return nullptr;
}

bool tool_is_advertised(const boost::json::array& tools, std::string_view name) {
  return advertised_tool(tools, name) != nullptr;
}

std::optional<Response> check_tool_call_request(const velmoran::Result<ToolCallParams>& params, value id,
                                                bool versioned,
                                                const std::function<bool(std::string_view)>& advertised) {
  if (!params) return error_response(std::move(id), -32602, "Invalid params: " + params.error().message);
  if (!params->second.is_object()) return error_response(std::move(id), -32602, "Tool arguments must be an object");
  // For an unversioned call the name is not looked up at all.
  if (!versioned || advertised(params->first)) return std::nullopt;
  return error_response(std::move(id), -32602, "Unknown tool: " + params->first);
}

}  // namespace quv::mcp
