#pragma once

// The closed vocabulary of the tool-call records: each value one byte,
// reported under its label.

#include <cstdint>
#include <string>
#include <string_view>

namespace quv::telemetry {

// 0 "cli", 1 "daemon", 2 "mcp_stdio", 3 "mcp_http".
enum class EntryTransport : std::uint8_t { cli, daemon, mcp_stdio, mcp_http };
std::string_view transport_name(EntryTransport transport);

enum class ToolOperation : std::uint8_t {
  not_applicable,
  get_text,
  query_dom,
  browser_bind,
  browser_snapshot_dom_refs_v1,
  browser_snapshot_semantic_v2,
  browser_click_trusted,
  browser_click_dom_event,
  browser_type_insert_text,
  browser_type_keystrokes,
  browser_prepare_isolated,
  browser_prepare_existing_profile,
  browser_dialog_inspect,
  browser_dialog_accept,
  browser_dialog_dismiss,
  browser_set_input_files,
  browser_download,
  browser_pointer_hover_trusted,
  browser_pointer_hover_dom_event,
  browser_pointer_right_click_trusted,
  browser_pointer_right_click_dom_event,
  browser_pointer_double_click_trusted,
  browser_pointer_double_click_dom_event,
  browser_pointer_scroll_trusted,
  browser_pointer_scroll_dom_event,
  browser_pointer_drag_trusted,
  browser_pointer_drag_dom_event,
  other,
};
enum class ErrorClass : std::uint8_t {
  none,
  invalid_params,
  unknown_tool,
  permission_denied,
  background_unavailable,
  transport_error,
  internal_error,
};
enum class DurationBucket : std::uint8_t { lt_10ms, ms_10_49, ms_50_249, ms_250_999, s_1_4, gte_5s };
enum class OutputType : std::uint8_t { empty, text, image, mixed, unknown };
enum class OutputSizeBucket : std::uint8_t { zero, lt_1kib, kib_1_9, kib_10_99, kib_100_1023, gte_1mib };
// 1..16 are the browser refusal codes, each reported under its own text.
enum class BrowserRefusalCode : std::uint8_t { none = 0, other = 17 };
enum class CaptureScope : std::uint8_t { automatic, window, desktop };
enum class TelemetryClientKind : std::uint8_t { cli, direct, mcp, python_sdk, typescript_sdk };
enum class CallModality : std::uint8_t { window, desktop, none };

std::string_view operation_label(ToolOperation op);
std::string_view error_class_label(ErrorClass c);
std::string_view duration_bucket_label(DurationBucket b);
std::string_view output_type_label(OutputType t);
std::string_view output_size_bucket_label(OutputSizeBucket b);
std::string_view refusal_code_label(BrowserRefusalCode c);
std::string_view capture_scope_label(CaptureScope s);
std::string_view client_kind_label(TelemetryClientKind k);


// The ten tools whose refusals are browser refusal codes.
bool is_browser_tool(std::string_view tool);

// The record of one finished tool call: no content, only its kind.
struct ToolCompletionRecord {
  std::string tool_name;
  bool computer_action = false;
  bool success = false;
  OutputType output_type = OutputType::empty;
  DurationBucket duration_bucket = DurationBucket::lt_10ms;
  OutputSizeBucket output_size_bucket = OutputSizeBucket::zero;
  ErrorClass error_class = ErrorClass::none;
  BrowserRefusalCode refusal_code = BrowserRefusalCode::none;
  ToolOperation operation = ToolOperation::not_applicable;
};

// What an agent session's sink is told about a call once it has ended.
struct SessionActivityRecord {
  std::string session_id;
  bool computer_action = false;
  CallModality modality = CallModality::none;
  EntryTransport entry_transport = EntryTransport::cli;
};

}  // namespace quv::telemetry
