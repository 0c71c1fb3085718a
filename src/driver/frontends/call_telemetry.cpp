#include "driver/frontends/call_telemetry.hpp"

#include <boost/json/object.hpp>

#include "driver/sdk/sdk_adapter.hpp"
#include "driver/telemetry/sessions.hpp"

namespace quv::frontends {

using boost::json::object;
using boost::json::value;

namespace {

telemetry::CaptureScope scope_of(sdk::CaptureScope scope) {
  switch (scope) {
    case sdk::CaptureScope::window: return telemetry::CaptureScope::window;
    case sdk::CaptureScope::desktop: return telemetry::CaptureScope::desktop;
    case sdk::CaptureScope::automatic: break;
  }
  return telemetry::CaptureScope::automatic;
}

telemetry::EndReason reason_of(sessions::EndKind kind) {
  switch (kind) {
    case sessions::EndKind::ended: return telemetry::EndReason::explicit_end;
    case sessions::EndKind::idle_reclaimed: return telemetry::EndReason::idle_timeout;
    case sessions::EndKind::transport_lost: return telemetry::EndReason::process_exit;
  }
  return telemetry::EndReason::unknown;
}

}  // namespace

void report_session_ends(sessions::Registry& registry) {
  registry.install_session_end_observer(
      [](std::string_view label, sessions::EndKind kind, const sessions::CursorSummary& cursor) {
        telemetry::AgentSessionTelemetrySink* sink = telemetry::agent_session_sink();
        if (!sink) return;
        std::optional<telemetry::CursorEndState> end;
        if (cursor.present) {
          end = telemetry::CursorEndState{.cursor_count = cursor.cursor_count,
                                          .theme = cursor.custom_theme,
                                          .outcome_observed = cursor.visible,
                                          .overlay_enabled = cursor.enabled,
                                          .motion_customized = cursor.custom_motion};
        }
        sink->agent_session_ended(label, reason_of(kind), end);
      });
}

SessionView adapter_session_view(const sdk::SdkAdapter& adapter, const value& arguments) {
  SessionView view{telemetry::SessionPresence::unknown, std::nullopt};
  const object* o = arguments.if_object();
  const value* s = o ? o->if_contains("session") : nullptr;
  if (!s || !s->is_string() || s->get_string().empty() || s->get_string() == "default") return view;
  const std::string_view label = s->get_string();
  view.present = adapter.label_ended(label) ? telemetry::SessionPresence::yes : telemetry::SessionPresence::no;
  view.scope = scope_of(adapter.capture_scope(label).value_or(sdk::CaptureScope::automatic));
  return view;
}

std::optional<CallTelemetry> start_call_telemetry(const mcp::Request& request,
                                                  const std::function<bool(std::string_view)>& knows_tool,
                                                  bool forwarded, telemetry::EntryTransport transport,
                                                  const std::function<SessionView(const value&)>& view) {
  if (request.method != "tools/call") return std::nullopt;
  const object* params = request.params ? request.params->if_object() : nullptr;
  const value* name = params ? params->if_contains("name") : nullptr;
  const bool readable = name && name->is_string();
  const value* raw_arguments = readable ? params->if_contains("arguments") : nullptr;
  const value empty = object{};
  const value& arguments = raw_arguments && !raw_arguments->is_null() ? *raw_arguments : empty;
  std::string tool = telemetry::sanitize_telemetry_tool_name(name && name->is_string() ? name->get_string() : "");
  const bool known = readable && knows_tool(tool);
  const auto operation = telemetry::classify_tool_operation(tool, readable ? &arguments : nullptr);
  CallTelemetry call{telemetry::start_tool_call_telemetry(tool, operation, known, readable, forwarded), std::nullopt};
  if (readable) {
    const SessionView seen = view ? view(arguments) : SessionView{};
    call.activity = telemetry::agent_session_activity(tool, arguments, known, transport,
                                                      telemetry::TelemetryClientKind::mcp, seen.present, seen.scope);
  }
  return call;
}

void finish_call_telemetry(std::optional<CallTelemetry> call, const mcp::Response& reply,
                           telemetry::EntryTransport transport) {
  if (!call) return;
  auto record = reply.result() ? telemetry::complete_tool_call_telemetry(std::move(call->context), *reply.result())
                               : telemetry::complete_tool_call_telemetry(std::move(call->context), reply.error()->code);
  telemetry::report_tool_completion(record, transport, call->activity);
}

void dispatch_mcp_session_telemetry(mcp::McpClientInfo info, telemetry::EntryTransport transport) {
  telemetry::McpSessionTelemetry record;
  record.protocol_version = info.protocol_version.value_or("");
  record.client_name = std::move(info.client_name);
  record.client_version = std::move(info.client_version);
  if (info.agent_context) {
    auto& agent = *info.agent_context;
    record.reported = telemetry::McpSessionTelemetry::Reported{std::move(agent.provider), std::move(agent.model),
                                                               std::move(agent.agent_name),
                                                               std::move(agent.agent_version)};
  }
  record.tools = info.tools;
  record.roots = info.roots;
  record.sampling = info.sampling;
  record.experimental = info.experimental;
  record.elicitation_form = info.elicitation_form;
  record.elicitation_url = info.elicitation_url;
  telemetry::mcp_session_telemetry(record, transport);
}

}  // namespace quv::frontends
