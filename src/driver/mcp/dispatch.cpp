/*
 * Routes one request to its answer. dispatch_mcp_method reads the metadata, prechecks a
 * tools/call, offers the request to list_skill_resources and only then tries initialize,
 * tools/list and the tool call itself. call_tool takes a call through permission check, argument
 * stripping, invocation and shaping, in that order. Failures split in two: some become tool error
 * results inside a normal response, others end as JSON-RPC errors.
 */
#include "driver/mcp/dispatch.hpp"

#include "base/log.hpp"
#include "base/version.hpp"
#include "driver/contract/inputs.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/runtime.hpp"
#include "driver/mcp/meta.hpp"
#include "driver/mcp/result_envelope.hpp"
#include "driver/mcp/skill_resources.hpp"

namespace quv::mcp {

using boost::json::object;
using boost::json::value;

namespace {

// The session the call runs in and the connection it came on: each the
// other when only one is known. A download asked for over MCP counts as
// approved by the MCP host.
engine::CallOptions call_options(std::string_view tool, const value& arguments,
                                 const std::optional<std::string>& transport) {
  // With session key "s1" and transport "t9" each option keeps its own value; with "s1" alone both
  // become "s1", and with neither both stay empty.
  std::optional<std::string> session;
  if (auto key = engine::caller_session_key(arguments)) session = std::string(*key);
  engine::CallOptions options;
  options.session_id = session ? session : transport;
  options.transport_session_id = transport ? transport : session;
  options.download_approved = tool == "browser_download";
  options.entry = engine::CallEntry::mcp_host;
  return options;
}

// The answer's body: the shaped result, or a JSON-RPC error.
boost::asio::awaitable<std::variant<value, RpcError>> call_tool(ToolCallParams params, McpToolHost& host,
                                                               const std::optional<std::string>& transport) {
  // These names refer into params, which the coroutine holds by value, so they stay valid across
  // the co_await below.
  auto& [name, arguments] = params;
  value result;
  // The policy judges the call as the client sent it; the tool never sees
  // the members beginning with "_".
  if (auto refused = host.check_permission(name, arguments.get_object())) {
    // A refusal is a tool result, not a JSON-RPC error, and still passes through shape_result
    // below.
    result = mcp_error_result(*refused, object{{"code", "permission_denied"}});
  } else {
    contract::drop_meta_arguments(arguments);
    // Built before the invocation because call_options reads the session key from arguments, which
    // the next statement moves away.
    engine::CallOptions options = call_options(name, arguments, transport);
    ToolAnswer answer = co_await host.invoke_tool(name, std::move(arguments), std::move(options));
    // A relay's transport failure and an unknown tool both return here without shaping; the first
    // stays a JSON-RPC error, the second becomes a tool error result.
    if (auto* failed = std::get_if<RpcError>(&answer.body)) co_return std::move(*failed);
    if (std::holds_alternative<UnknownTool>(answer.body)) {
      co_return mcp_error_result("Unknown tool: " + name, object{{"code", "unknown_tool"}});
    }
    auto& invoked = std::get<0>(answer.body);
    // A host that could not run the tool gives an error result carrying its message and exit_code
    // 1, so the client sees a failed call rather than a failed request.
    result = invoked ? std::move(*invoked) : mcp_error_result(invoked.error().message, object{{"exit_code", 1}});
  }
  auto shaped = host.shape_result(name, std::move(result));
  if (!shaped) co_return RpcError{-32603, std::move(shaped.error().message), std::nullopt};
  co_return std::move(*shaped);
}

}  // namespace

velmoran::Result<value> McpToolHost::shape_result(std::string_view name, value result) {
  return annotate_tool_result(name, std::move(result));
}

value server_capabilities() {
  return object{{"extensions", object{{"io.modelcontextprotocol/skills", object{}}}},
                {"resources", object{}},
                {"tools", object{}}};
}

value server_instructions() {
  return object{{"capabilities", server_capabilities()},
                {"instructions", instructions_text(skills::this_skill_platform(), !engine::run_script_disabled_reason())},
                {"protocolVersion", kClassicVersion},
                {"serverInfo", object{{"name", kServerName}, {"version", velmoran::kDriverVersion}}}};
}

boost::asio::awaitable<Response> dispatch_mcp_method(Request request, std::shared_ptr<McpToolHost> host,
                                                     std::optional<std::string> transport_session_id) {
  auto versioned = parse_mcp_meta(request);
  if (!versioned) co_return std::move(versioned.error());
  // Engaged only for tools/call, which is how the branch below recognises a call. The inner Result
  // may hold a parse failure, and check_tool_call_request receives it as it is.
  std::optional<velmoran::Result<ToolCallParams>> params;
  if (request.method == "tools/call") {
    params = parse_tool_call_params(request);
    auto advertised = [&](std::string_view name) { return host->advertises_tool(name); };
    if (auto refused = check_tool_call_request(*params, id_of(request), *versioned, advertised)) {
      co_return std::move(*refused);
    }
  }
  std::optional<Response> answer = list_skill_resources(request);
  if (!answer) {
    // An initialize request that carries a metadata version does not match here and, with params
    // empty, ends in the unknown method answer.
    if (request.method == "initialize" && !*versioned) {
      answer = result_response(id_of(request), server_instructions());
    } else if (request.method == "tools/list") {
      // A versioned answer gets members of its own: written from the value.
      WrittenResult written = *versioned ? nullptr : host->written_tools_listing();
      answer = written ? result_response(id_of(request), std::move(written))
                       : result_response(id_of(request), host->list_tools());
    } else if (params) {
      // Dereferences the parsed parameters without a test of its own, so it relies on the precheck
      // above having returned for a failed parse. The transport id is passed by reference and
      // lives in this coroutine's frame until the call ends.
      auto called = co_await call_tool(std::move(**params), *host, transport_session_id);
      if (auto* failed = std::get_if<RpcError>(&called)) {
        co_return Response{id_of(request), std::move(*failed)};
      }
      answer = result_response(id_of(request), std::move(std::get<value>(called)));
    } else {
      velmoran::log::warn(host->log_target(), "unknown method", {{"method", request.method}});
      co_return error_response(id_of(request), -32601, "Unknown method: " + request.method);
    }
  }
  // Tool error results also pass through server_info_meta; the JSON-RPC errors returned above do
  // not.
  co_return server_info_meta(*versioned, request.method, std::move(*answer));
}

}  // namespace quv::mcp
