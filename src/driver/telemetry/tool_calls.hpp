#pragma once

// Content-free records of tool calls: what a call did, told in a closed
// vocabulary (the tool's sanitised name, flags, enumerations and buckets of
// duration and output size), never its arguments or its result. Every front
// end that takes a tool call makes a context when the call arrives and a
// record when it ends, and hands the record to the installed sinks.

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/telemetry/records.hpp"

namespace quv::telemetry {

// What a page or browser call does, from its name and a few argument values.
ToolOperation classify_tool_operation(std::string_view tool, const boost::json::value* arguments);
// The call acts on the computer (input, apps, windows, browser actions).
bool is_computer_action(std::string_view tool, ToolOperation operation);
// Letters, digits and "_" only, at most 64 of them; "unknown" when none.
std::string sanitize_telemetry_tool_name(std::string_view name);
BrowserRefusalCode browser_refusal_category(std::optional<std::string_view> code);

struct ToolCallTelemetryContext {
  std::string tool_name;  // sanitised
  std::chrono::steady_clock::time_point started_at;
  bool tool_known = false;
  bool arguments_parsed = false;
  bool forwarded = false;  // sent on to the daemon, so -32603 is its transport failing
  ToolOperation operation = ToolOperation::not_applicable;
};

ToolCallTelemetryContext start_tool_call_telemetry(std::string tool_name, ToolOperation operation, bool tool_known,
                                                   bool arguments_parsed, bool forwarded);
// The record of a call that ended in a tool result (flagged or not)…
ToolCompletionRecord complete_tool_call_telemetry(ToolCallTelemetryContext context, const boost::json::value& result);
// …or in a JSON-RPC error with this code.
ToolCompletionRecord complete_tool_call_telemetry(ToolCallTelemetryContext context, std::int64_t error_code);

// Whether the session is known; `unknown` where the process keeps no
// session table of its own (the stdio proxy), which is read as not present.
enum class SessionPresence : std::uint8_t { no, yes, unknown };

// Declares a new (or revived) session to the installed sink, and gives the
// record the caller passes on with the call's completion; none for a call
// that names no session or goes on with one already known. The session is
// the arguments' "session", else `runs_in`, the one the caller runs it in.
std::optional<SessionActivityRecord> agent_session_activity(std::string_view tool, const boost::json::value& arguments,
                                                            bool tool_known, Transport transport,
                                                            TelemetryClientKind client_kind, SessionPresence present,
                                                            std::optional<CaptureScope> scope_hint,
                                                            std::optional<std::string_view> runs_in = std::nullopt);

// Hands a finished call to the sinks: the session's first, when it has a
// record, then the tool-completed event.
void report_tool_completion(const ToolCompletionRecord& record, Transport transport,
                            const std::optional<SessionActivityRecord>& activity);

}  // namespace quv::telemetry
