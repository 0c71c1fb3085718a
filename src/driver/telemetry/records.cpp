/*
 * Turns the telemetry enums into the fixed strings that events carry. Most labels are read from a
 * table by the enumerator's numeric value, through pick, so each table must keep the order of its
 * enum's declaration and a new enumerator needs its string at the same position. The transport
 * label comes from a switch instead, and is_browser_tool is a plain lookup by name.
 */
#include "driver/telemetry/records.hpp"

#include <initializer_list>

namespace quv::telemetry {

namespace {

constexpr std::string_view kCaptureScopes[] = {"auto", "window", "desktop"};
constexpr std::string_view kClientKinds[] = {"cli", "direct", "mcp", "python_sdk", "typescript_sdk"};
constexpr std::string_view kErrorClasses[] = {"none", "invalid_params", "unknown_tool", "permission_denied",
                                              "background_unavailable", "transport_error", "internal_error"};
constexpr std::string_view kOutputTypes[] = {"empty", "text", "image", "mixed", "unknown"};
// Shares no label with startup_duration_bucket in events.cpp, so the two sets of buckets cannot be
// compared or mixed.
constexpr std::string_view kDurationBuckets[] = {"lt_10ms", "10_49ms", "50_249ms", "250_999ms", "1_4s", "gte_5s"};
// Empty output has its own bucket, apart from output below 1 KiB.
constexpr std::string_view kSizeBuckets[] = {"0", "lt_1kib", "1_9kib", "10_99kib", "100_1023kib", "gte_1mib"};
// "other" has to stay last, here and in kOperations, because pick falls back to the final entry.
// New strings go before it, in step with the enum.
constexpr std::string_view kRefusalCodes[] = {
    "none", "browser_route_unavailable", "browser_requires_setup", "browser_binding_ambiguous",
    "browser_binding_stale", "browser_wrong_target_refused", "browser_tab_required", "browser_tab_not_found",
    "browser_ref_stale", "browser_input_trust_unavailable", "browser_endpoint_owner_mismatch",
    "browser_consent_required", "browser_consent_revoked", "browser_reconnect_exhausted", "browser_input_incomplete",
    "browser_action_unavailable", "browser_origin_outside_scope", "other"};
constexpr std::string_view kOperations[] = {
    "not_applicable", "get_text", "query_dom", "browser_bind", "browser_snapshot_dom_refs_v1",
    "browser_snapshot_semantic_v2", "browser_click_trusted", "browser_click_dom_event", "browser_type_insert_text",
    "browser_type_keystrokes", "browser_prepare_isolated", "browser_prepare_existing_profile",
    "browser_dialog_inspect", "browser_dialog_accept", "browser_dialog_dismiss", "browser_set_input_files",
    "browser_download", "browser_pointer_hover_trusted", "browser_pointer_hover_dom_event",
    "browser_pointer_right_click_trusted", "browser_pointer_right_click_dom_event",
    "browser_pointer_double_click_trusted", "browser_pointer_double_click_dom_event",
    "browser_pointer_scroll_trusted", "browser_pointer_scroll_dom_event", "browser_pointer_drag_trusted",
    "browser_pointer_drag_dom_event", "other"};


// Never reads past the table: a value outside it gets the last entry, and a negative one becomes a
// huge index and ends there too. With the 18 refusal codes, index 18 gives table[17], "other";
// with the three capture scopes, index 3 gives "desktop". The returned view points at a string
// literal, so it stays valid.
template <std::size_t N, typename E>
std::string_view pick(const std::string_view (&table)[N], E value) {
  const auto index = static_cast<std::size_t>(value);
  return table[index < N ? index : N - 1];
}

}  // namespace

std::string_view transport_name(EntryTransport transport) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new transport. Until it is handled, such a value is reported as cli.
  switch (transport) {
    case EntryTransport::daemon: return "daemon";
    case EntryTransport::mcp_stdio: return "mcp_stdio";
    case EntryTransport::mcp_http: return "mcp_http";
    case EntryTransport::cli: break;
  }
  return "cli";
}

std::string_view operation_label(ToolOperation op) { return pick(kOperations, op); }
std::string_view error_class_label(ErrorClass c) { return pick(kErrorClasses, c); }
std::string_view duration_bucket_label(DurationBucket b) { return pick(kDurationBuckets, b); }
std::string_view output_type_label(OutputType t) { return pick(kOutputTypes, t); }
std::string_view output_size_bucket_label(OutputSizeBucket b) { return pick(kSizeBuckets, b); }
std::string_view refusal_code_label(BrowserRefusalCode c) { return pick(kRefusalCodes, c); }
std::string_view capture_scope_label(CaptureScope s) { return pick(kCaptureScopes, s); }
std::string_view client_kind_label(TelemetryClientKind k) { return pick(kClientKinds, k); }

// Needs the exact tool name. The names are listed in full because a test for the "browser_" prefix
// would miss get_browser_state.
bool is_browser_tool(std::string_view tool) {
  for (std::string_view name : {"browser_type", "browser_click", "browser_dialog", "browser_prepare", "browser_pointer",
                   "browser_navigate", "browser_download", "get_browser_state", "browser_motion_policy",
                   "browser_set_input_files"}) {
    if (name == tool) return true;
  }
  return false;
}


}  // namespace quv::telemetry
