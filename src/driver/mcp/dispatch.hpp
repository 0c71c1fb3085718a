#pragma once

// Answers one MCP request addressed to the driver, for every front end: the
// metadata check, the tools/call precheck, the catalogue methods
// (skill_resources.hpp), initialize, tools/list and tools/call. Every request gets exactly one response; a failure is a
// JSON-RPC error or a tool error result, never a stop. Keeps no state
// between requests.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "driver/engine/services.hpp"
#include "driver/mcp/wire.hpp"

namespace quv::mcp {

// The host knows no tool of the name.
struct UnknownTool {};

// A tool host's answer to one call: the tool's MCP result (a refusal
// included) or the text of why it could not run it, or that no such tool
// exists; a host that relays calls answers a failure of its transport as a
// JSON-RPC error.
struct ToolAnswer {
  std::variant<velmoran::Result<boost::json::value>, RpcError, UnknownTool> body;

  ToolAnswer(velmoran::Result<boost::json::value> result) : body(std::move(result)) {}
  ToolAnswer(boost::json::value result) : body(velmoran::Result<boost::json::value>(std::move(result))) {}
  ToolAnswer(std::unexpected<velmoran::Error> failed)
      : body(velmoran::Result<boost::json::value>(std::move(failed))) {}
  ToolAnswer(RpcError error) : body(std::move(error)) {}
  ToolAnswer(UnknownTool unknown) : body(unknown) {}
};

// The tools of one connection. Safe to use from concurrent dispatches.
class McpToolHost {
 public:
  virtual ~McpToolHost() = default;
  // The tools/list result: an object whose "tools" array names each tool.
  virtual boost::json::value list_tools() = 0;
  // The same result already written, for a host whose listing is fixed;
  // none makes the dispatcher write list_tools() for each request.
  virtual WrittenResult written_tools_listing() { return nullptr; }
  // Whether a tool of the name can be called on this connection, for the
  // front ends' telemetry (a call learns it from invoke_tool).
  virtual bool has_tool(std::string_view name) = 0;
  // Whether the listing names it (without building the listing).
  virtual bool advertises_tool(std::string_view name) = 0;
  // Runs the call, the tool policies' check and the tool's existence
  // included. The options carry the call's session and approvals; the
  // arguments are the client's, stripped of every member beginning with "_".
  virtual boost::asio::awaitable<ToolAnswer> invoke_tool(std::string name, boost::json::value arguments,
                                                        engine::CallOptions options) = 0;
  // The result as the client receives it (annotate_tool_result), or why it
  // may not be passed on (answered -32603 with that text).
  virtual velmoran::Result<boost::json::value> shape_result(std::string_view name, boost::json::value result);
  // The refusal of an action aimed at the process the client talks to
  // ("Permission denied: ..."); nothing when it may run.
  virtual std::optional<std::string> check_permission(std::string_view /*name*/,
                                                      const boost::json::object& /*arguments*/) {
    return std::nullopt;
  }
  // The target the dispatcher's own warnings go under: the front end's
  // that answers the client.
  [[nodiscard]] virtual std::string_view log_target() const { return "quv_driver_core::server"; }
};

// {"extensions":{"io.modelcontextprotocol/skills":{}},"resources":{},"tools":{}}.
boost::json::value server_capabilities();
// The initialize result: protocol version, capabilities, server info and
// the instructions (with the run_script sentence while it is offered).
boost::json::value server_instructions();

boost::asio::awaitable<Response> dispatch_mcp_method(Request request, std::shared_ptr<McpToolHost> host,
                                                     std::optional<std::string> transport_session_id);

}  // namespace quv::mcp
