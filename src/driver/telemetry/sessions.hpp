#pragma once

// The operational events of long-running processes: agent sessions (a
// running summary per session between its start and end events), tool
// completions (at most 1000 an hour and one priority event more), MCP
// sessions and start-ups. The core reaches the session sink through one
// process-wide slot the program fills.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "driver/telemetry/events.hpp"

namespace quv::telemetry {

// The declaration of a session: by start_session, or implicitly by its
// first call.
struct AgentSessionStart {
  bool implicit = false;
  bool revived = false;
  CaptureScope capture_scope = CaptureScope::automatic;
  EntryTransport entry_transport = EntryTransport::cli;
  TelemetryClientKind client_kind = TelemetryClientKind::cli;
};

struct ToolCallFacts {
  EntryTransport transport = EntryTransport::cli;
  bool computer_action = false;
  CallModality modality = CallModality::none;
  ToolCompletionRecord completion;
};

struct CursorEndState {
  std::uint64_t cursor_count = 0;
  std::uint8_t theme = 2;  // default, custom, unknown
  bool outcome_observed = false;
  bool overlay_enabled = false;
  bool motion_customized = false;
};

// 0 explicit, 1 idle_timeout, 2 process_exit, 3 unknown.
enum class EndReason : std::uint8_t { explicit_end, idle_timeout, process_exit, unknown };

class AgentSessionTelemetrySink {
 public:
  virtual ~AgentSessionTelemetrySink() = default;
  virtual void session_declared(std::string_view key, const AgentSessionStart& start) = 0;
  virtual void tool_activity(std::string_view key, const ToolCallFacts& facts) = 0;
  virtual void agent_session_ended(std::string_view key, EndReason reason,
                                   const std::optional<CursorEndState>& cursor) = 0;
};

// The sink the program registers once; null until then.
AgentSessionTelemetrySink* agent_session_sink();
void register_agent_session_sink(std::unique_ptr<AgentSessionTelemetrySink> sink);
// The stateless sink over the process-wide session table.
std::unique_ptr<AgentSessionTelemetrySink> make_agent_session_telemetry(
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now);

// Admits tool events: 1000 a window of 3600 s, plus the first priority one
// (a successful computer action without refusal) past the cap.
class ToolEventWindow {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  bool admit(bool priority, TimePoint now);

 private:
  std::mutex mutex_;
  std::optional<TimePoint> start_;
  std::uint64_t count_ = 0;
  bool priority_seen_ = false;
};

// The properties of "quv_driver_mcp_tool_completed", or none for a call
// that is never reported.
std::optional<boost::json::object> tool_completed_properties(const ToolCompletionRecord& record);
// Emits the tool event through the process's window.
void mcp_tool_telemetry_properties(const ToolCompletionRecord& record, EntryTransport transport);

struct McpSessionTelemetry {
  std::string protocol_version;
  std::optional<std::string> client_name, client_version;
  struct Reported {
    std::optional<std::string> provider, model, agent, agent_version;
  };
  std::optional<Reported> reported;
  bool tools = false, roots = false, sampling = false, experimental = false, elicitation_form = false,
       elicitation_url = false;
};
// The properties of "quv_driver_mcp_session_started".
boost::json::object session_started_properties(const McpSessionTelemetry& record);
// Once per session key: "mcp_stdio", or "mcp_http:" and the client kind.
void mcp_session_telemetry(const McpSessionTelemetry& record, EntryTransport transport);
void mcp_startup_telemetry(std::string_view path, std::string_view daemon, bool success,
                           std::chrono::milliseconds duration);

std::string classify_reported_provider(std::optional<std::string_view> provider);
std::string classify_reported_model(std::optional<std::string_view> model);

}  // namespace quv::telemetry
