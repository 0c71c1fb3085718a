#include "driver/mcp/dispatch.hpp"

#include "base/log.hpp"
#include "base/version.hpp"
#include "driver/contract/inputs.hpp"
#include "driver/engine/runtime.hpp"
#include "driver/mcp/meta.hpp"
#include "driver/mcp/result_envelope.hpp"

namespace quv::mcp {

using boost::json::object;
using boost::json::value;

namespace {

std::string instructions_text() {
  std::string step4 =
      "4. Act through `run_steps({steps:[{tool,args}],observe:{}})`, even for one step, batching actions: stops at "
      "the first failure, returns what changed.";
  if (!engine::run_script_disabled_reason()) step4 += " Loops, branches or retries: one `run_script` call.";
  const std::string_view lines[] = {
      "quv-driver: background GUI automation. No shell: for non-GUI outcomes use an app API/SDK, CLI or filesystem "
      "and read the result back there.",
      "",
      "1. `list_windows({app:\"Name\"})` or `launch_app` for `pid` and `window_id`.",
      "2. Read narrowly: `get_window_state` with `query:\"Save\"`. Re-read with `since:\"latest\"`.",
      "3. Act by `element_token` (UIA): row `[N]` is `<snapshot_id>:N`. Pixels only for surfaces missing from the "
      "tree.",
      step4,
      "5. Verify at checkpoints, not after every action: `verify_state(pid, window_id, expect)`. `unknown` and "
      "`effect:\"unverifiable\"` are not success.",
      "",
      "Use the narrowest semantic route first: `set_window_frame` plus `list_windows` for geometry, typed browser "
      "tools for pages. Stay in the background; `delivery_mode:\"foreground\"` only if refused/unverifiable.",
      "",
      "Chrome/Edge/Brave page: `get_browser_state({pid, window_id})`, its `detail.next_call` (`browser_prepare`) if "
      "refused, then `browser_click`/`browser_type`/`browser_pointer` (hover, drag); never desktop pointer tools.",
      "",
      "`start_session` is optional; repeat a short `session` label on every call that accepts it.",
      "",
      "Guides: `get_guide({topic})` (drag, browser, permissions, batching, menus), `skill://quv-driver/SKILL.md`, "
      "WINDOWS.md (UIA tree, UWP/ApplicationFrameHost hosting, Session 0 isolation).",
  };
  std::string text;
  for (const auto& line : lines) {
    if (&line != &lines[0]) text += '\n';
    text += line;
  }
  return text;
}

// ping and server/discover read no params; any other method is not theirs.
std::optional<Response> catalogue_method(const Request& request) {
  if (request.method == "ping") return result_response(id_of(request), object{});
  if (request.method == "server/discover") {
    value init = server_instructions();
    auto& o = init.get_object();
    return result_response(id_of(request), object{{"capabilities", std::move(o["capabilities"])},
                                                  {"instructions", std::move(o["instructions"])},
                                                  {"supportedVersions", boost::json::array{kPerRequestVersion}}});
  }
  return std::nullopt;
}

// The session the call runs in and the connection it came on: each the
// other when only one is known. A download asked for over MCP counts as
// approved by the MCP host.
engine::CallOptions call_options(std::string_view tool, const value& arguments,
                                 const std::optional<std::string>& transport) {
  std::optional<std::string> session;
  if (const value* s = arguments.get_object().if_contains("session"); s && s->is_string()) {
    session = std::string(s->get_string());
  }
  engine::CallOptions options;
  options.session_id = session ? session : transport;
  options.transport_session_id = transport ? transport : session;
  options.download_approved = tool == "browser_download";
  return options;
}

boost::asio::awaitable<value> call_tool(ToolCallParams params, McpToolHost& host,
                                        const std::optional<std::string>& transport) {
  auto& [name, arguments] = params;
  contract::drop_meta_arguments(arguments);
  if (auto refused = host.check_permission(name, arguments.get_object())) {
    co_return annotate_tool_result(name, mcp_error_result(*refused, object{{"code", "permission_denied"}}));
  }
  if (!host.has_tool(name)) {
    co_return mcp_error_result("Unknown tool: " + name, object{{"code", "unknown_tool"}});
  }
  engine::CallOptions options = call_options(name, arguments, transport);
  auto invoked = co_await host.invoke_tool(name, std::move(arguments), std::move(options));
  value result = invoked ? std::move(*invoked) : mcp_error_result(invoked.error().message, object{{"exit_code", 1}});
  co_return annotate_tool_result(name, std::move(result));
}

}  // namespace

value server_capabilities() {
  return object{{"extensions", object{{"io.modelcontextprotocol/skills", object{}}}},
                {"resources", object{}},
                {"tools", object{}}};
}

value server_instructions() {
  return object{{"capabilities", server_capabilities()},
                {"instructions", instructions_text()},
                {"protocolVersion", kClassicVersion},
                {"serverInfo", object{{"name", kServerName}, {"version", velmoran::kDriverVersion}}}};
}

boost::asio::awaitable<Response> dispatch_mcp_method(Request request, std::shared_ptr<McpToolHost> host,
                                                     std::optional<std::string> transport_session_id) {
  auto versioned = parse_mcp_meta(request);
  if (!versioned) co_return std::move(versioned.error());
  std::optional<velmoran::Result<ToolCallParams>> params;
  if (request.method == "tools/call") {
    params = take_tool_call_params(request);
    auto advertised = [&](std::string_view name) { return host->advertises_tool(name); };
    if (auto refused = check_tool_call_request(*params, id_of(request), *versioned, advertised)) {
      co_return std::move(*refused);
    }
  }
  std::optional<Response> answer = catalogue_method(request);
  if (!answer) {
    if (request.method == "initialize" && !*versioned) {
      answer = result_response(id_of(request), server_instructions());
    } else if (request.method == "tools/list") {
      answer = result_response(id_of(request), host->list_tools());
    } else if (params) {
      value called = co_await call_tool(std::move(**params), *host, transport_session_id);
      answer = result_response(id_of(request), std::move(called));
    } else {
      velmoran::log::warn("quv_driver_core::server", "unknown method", {{"method", request.method}});
      co_return error_response(id_of(request), -32601, "Unknown method: " + request.method);
    }
  }
  co_return server_info_meta(*versioned, request.method, std::move(*answer));
}

}  // namespace quv::mcp
