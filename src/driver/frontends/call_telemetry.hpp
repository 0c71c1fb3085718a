#pragma once

// The telemetry of the MCP front ends: one tools/call's context taken before
// it is dispatched and reported once with its reply, and the client's
// initialize description handed on once per connection.

#include <functional>
#include <optional>
#include <string_view>

#include "driver/mcp/client_info.hpp"
#include "driver/mcp/wire.hpp"
#include "driver/sessions/registry.hpp"
#include "driver/telemetry/tool_calls.hpp"

namespace quv::sdk {
class SdkAdapter;
}

namespace quv::frontends {

struct CallTelemetry {
  telemetry::ToolCallTelemetryContext context;
  std::optional<telemetry::SessionActivityRecord> activity;
};

// The session's presence as a front end that holds the runtime's adapter
// sees it.
struct SessionView {
  telemetry::SessionPresence present = telemetry::SessionPresence::unknown;
  std::optional<telemetry::CaptureScope> scope;
};
SessionView adapter_session_view(const sdk::SdkAdapter& adapter, const boost::json::value& arguments);

// For a tools/call request, read without taking anything from it; none for
// any other method. `forwarded`: the call goes on to the daemon.
std::optional<CallTelemetry> start_call_telemetry(const mcp::Request& request,
                                                  const std::function<bool(std::string_view)>& knows_tool,
                                                  bool forwarded, telemetry::EntryTransport transport,
                                                  const std::function<SessionView(const boost::json::value&)>& view);
void finish_call_telemetry(std::optional<CallTelemetry> call, const mcp::Response& reply,
                           telemetry::EntryTransport transport);

// Passes an initialize request's client description to the MCP sink.
void dispatch_mcp_session_telemetry(mcp::McpClientInfo info, telemetry::EntryTransport transport);

// Tells the session sink of every session's end in the registry, with the
// session's cursor at its end. Once per process: a second changes nothing.
void report_session_ends(sessions::Registry& registry);

}  // namespace quv::frontends
