#pragma once

// Content-free records of tool calls: what a call did, told in a closed
// vocabulary (the tool's sanitised name, flags, enumerations and buckets of
// duration and output size), never its arguments or its result. Every front
// end that takes a tool call makes a context when the call arrives and a
// record when it ends, and hands the record to the installed sinks.

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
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

// Whether the session is known; `unknown` where the front end cannot tell,
// and the hook asks the process's session tables.
enum class SessionPresence : std::uint8_t { no, yes, unknown };

// The process's session tables as the runtime that keeps them answers for
// a session the arguments name. Telemetry sits below the runtime, which
// fills this in; a process without a runtime (the stdio proxy) has none,
// and its sessions read as not present with no capture scope.
class SessionTables {
 public:
  virtual ~SessionTables() = default;
  // The session ended and was not started again.
  [[nodiscard]] virtual bool session_table_contains(std::string_view session) const = 0;
  [[nodiscard]] virtual std::optional<CaptureScope> capture_scope_for_session(std::string_view session) const = 0;
};
// Replaces the process's tables; null removes them.
void install_session_tables(std::shared_ptr<const SessionTables> tables);

// Declares a new (or revived) session to the installed sink, and gives the
// record the caller passes on with the call's completion; none for a call
// that names no session or goes on with one already known. The session is
// the arguments' "session", else `runs_in`, the one the caller runs it in.
std::optional<SessionActivityRecord> agent_session_activity(std::string_view tool, const boost::json::value& arguments,
                                                            bool tool_known, EntryTransport transport,
                                                            TelemetryClientKind client_kind, SessionPresence present,
                                                            std::optional<CaptureScope> scope_hint,
                                                            std::optional<std::string_view> runs_in = std::nullopt);

// Hands a finished call to the sinks: the session's first, when it has a
// record, then the tool-completed event.
void report_tool_completion(const ToolCompletionRecord& record, EntryTransport transport,
                            const std::optional<SessionActivityRecord>& activity);

}  // namespace quv::telemetry
