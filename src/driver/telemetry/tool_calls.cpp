#include "driver/telemetry/tool_calls.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <mutex>

#include "base/json_tree.hpp"
#include "driver/contract/capabilities.hpp"
#include "driver/contract/refusal_text.hpp"
#include "driver/telemetry/sessions.hpp"

namespace quv::telemetry {

using boost::json::object;
using boost::json::value;

namespace {

const object* as_object(const value* v) { return v ? v->if_object() : nullptr; }

std::optional<std::string_view> string_at(const object* o, std::string_view key) {
  if (!o) return std::nullopt;
  const value* v = o->if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

std::optional<std::string_view> string_at_pointer(const value* root, std::initializer_list<std::string_view> path) {
  const value* at = root;
  for (auto key : path) {
    const object* o = as_object(at);
    at = o ? o->if_contains(key) : nullptr;
    if (!at) return std::nullopt;
  }
  if (!at->is_string()) return std::nullopt;
  return std::string_view(at->get_string());
}

// A route picks the trusted or the DOM-event variant of an operation.
ToolOperation by_route(const object* args, ToolOperation trusted, ToolOperation dom_event) {
  const auto route = string_at(args, "input_route");
  if (!route || *route == "trusted") return trusted;
  return *route == "dom_event" ? dom_event : ToolOperation::other;
}

ToolOperation pointer_operation(const object* args) {
  using enum ToolOperation;
  const auto action = string_at(args, "action");
  if (!action) return other;
  if (*action == "hover") return by_route(args, browser_pointer_hover_trusted, browser_pointer_hover_dom_event);
  if (*action == "right_click") {
    return by_route(args, browser_pointer_right_click_trusted, browser_pointer_right_click_dom_event);
  }
  if (*action == "double_click") {
    return by_route(args, browser_pointer_double_click_trusted, browser_pointer_double_click_dom_event);
  }
  if (*action == "scroll") return by_route(args, browser_pointer_scroll_trusted, browser_pointer_scroll_dom_event);
  if (*action == "drag") return by_route(args, browser_pointer_drag_trusted, browser_pointer_drag_dom_event);
  return other;
}

ToolOperation browser_state_operation(const object* args) {
  using enum ToolOperation;
  if (args && !args->empty() && string_at(args, "target_id")) {
    const auto format = string_at(args, "snapshot_format");
    if (!format || *format == "dom_refs_v1") return browser_snapshot_dom_refs_v1;
    return *format == "semantic_v2" ? browser_snapshot_semantic_v2 : other;
  }
  if (args && (args->contains("pid") || args->contains("window_id"))) return browser_bind;
  return other;
}

DurationBucket duration_bucket_of(std::chrono::steady_clock::time_point started_at) {
  const auto now = std::chrono::steady_clock::now();
  const auto ms = now < started_at ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at).count();
  if (ms < 10) return DurationBucket::lt_10ms;
  if (ms < 50) return DurationBucket::ms_10_49;
  if (ms < 250) return DurationBucket::ms_50_249;
  if (ms < 1000) return DurationBucket::ms_250_999;
  if (ms < 5000) return DurationBucket::s_1_4;
  return DurationBucket::gte_5s;
}

OutputType output_type_of(const value& result) {
  const object* o = result.if_object();
  const value* content = o ? o->if_contains("content") : nullptr;
  if (!content || !content->is_array() || content->get_array().empty()) return OutputType::empty;
  bool text = false, image = false;
  for (const value& item : content->get_array()) {
    const auto type = string_at(item.if_object(), "type");
    if (type == "text") {
      text = true;
    } else if (type == "image") {
      image = true;
    } else {
      return OutputType::unknown;
    }
  }
  return text && image ? OutputType::mixed : text ? OutputType::text : OutputType::image;
}

// Counted as the compact text's length, never written.
OutputSizeBucket output_size_of(const value& result) {
  const std::size_t n = velmoran::json::compact_text_size(result);
  if (n == 0) return OutputSizeBucket::zero;
  if (n < 1024) return OutputSizeBucket::lt_1kib;
  if (n < 10240) return OutputSizeBucket::kib_1_9;
  if (n < 102400) return OutputSizeBucket::kib_10_99;
  if (n < 1048576) return OutputSizeBucket::kib_100_1023;
  return OutputSizeBucket::gte_1mib;
}

ErrorClass flagged_error_class(const value& result) {
  const object* structured = as_object(result.get_object().if_contains("structuredContent"));
  const auto code = string_at(structured, "code");
  if (!code) return ErrorClass::internal_error;
  if (*code == "permission_denied" || *code == "tcc_permission_denied" || *code == "accessibility_permission_denied" ||
      *code == "screen_recording_permission_denied") {
    return ErrorClass::permission_denied;
  }
  if (*code == "background_occluded" || *code == "background_unavailable") return ErrorClass::background_unavailable;
  return ErrorClass::internal_error;
}

BrowserRefusalCode browser_result_refusal(const value& result) {
  const object& o = result.get_object();
  const value* structured = o.if_contains("structuredContent");
  const object* s = as_object(structured);
  if (!s || s->empty()) return BrowserRefusalCode::none;
  if (string_at(s, "status") == "refused") {
    return browser_refusal_category(string_at_pointer(structured, {"refusal", "code"}));
  }
  if (string_at(s, "effect") == "refused") {
    const value* content = o.if_contains("content");
    if (!content || !content->is_array()) return browser_refusal_category(std::nullopt);
    const auto code = contract::refusal_code_from_text(content->get_array());
    return browser_refusal_category(code ? std::optional<std::string_view>(*code) : std::nullopt);
  }
  return BrowserRefusalCode::none;
}

CallModality modality_word(std::string_view word) {
  if (word == "desktop") return CallModality::desktop;
  if (word == "window") return CallModality::window;
  return CallModality::none;
}

CallModality call_modality(std::string_view tool, const object& args) {
  if (const object* target = as_object(args.if_contains("target")); target && !target->empty()) {
    if (auto kind = string_at(target, "kind")) return modality_word(*kind);
  }
  if (auto scope = string_at(&args, "scope")) return modality_word(*scope);
  for (std::string_view key : {"pid", "window_id"}) {
    if (const value* v = args.if_contains(key); v && v->is_number()) return CallModality::window;
  }
  if (tool == "get_screen_size" || tool == "get_desktop_state" || tool == "get_cursor_position") {
    return CallModality::desktop;
  }
  return tool == "get_window_state" ? CallModality::window : CallModality::none;
}

// "auto", "window", "desktop", or a one-key object naming one with null.
std::optional<CaptureScope> parse_capture_scope(const value* v) {
  if (!v) return std::nullopt;
  std::string_view s;
  if (v->is_string()) {
    s = v->get_string();
  } else if (const object* o = v->if_object(); o && o->size() == 1 && o->begin()->value().is_null()) {
    s = o->begin()->key();
  } else {
    return std::nullopt;
  }
  if (s == "auto") return CaptureScope::automatic;
  if (s == "window") return CaptureScope::window;
  if (s == "desktop") return CaptureScope::desktop;
  return std::nullopt;
}

// "session", else the session the call runs in: a non-empty string other
// than "default".
std::optional<std::string_view> named_session(const object& args, std::optional<std::string_view> runs_in) {
  for (auto s : {string_at(&args, "session"), runs_in}) {
    if (s && !s->empty() && *s != "default") return s;
  }
  return std::nullopt;
}

std::mutex tables_mutex;
std::shared_ptr<const SessionTables> installed_tables;

std::shared_ptr<const SessionTables> session_tables() {
  std::lock_guard lock(tables_mutex);
  return installed_tables;
}

}  // namespace

void install_session_tables(std::shared_ptr<const SessionTables> tables) {
  std::lock_guard lock(tables_mutex);
  installed_tables = std::move(tables);
}

ToolOperation classify_tool_operation(std::string_view tool, const value* arguments) {
  using enum ToolOperation;
  const object* args = as_object(arguments);
  if (tool == "page") {
    const auto action = string_at(args, "action");
    return action == "get_text" ? get_text : action == "query_dom" ? query_dom : other;
  }
  if (tool == "browser_type") {
    const auto mode = string_at(args, "mode");
    if (!mode || *mode == "insert_text") return browser_type_insert_text;
    return *mode == "keystrokes" ? browser_type_keystrokes : other;
  }
  if (tool == "browser_click") return by_route(args, browser_click_trusted, browser_click_dom_event);
  if (tool == "browser_dialog") {
    const auto action = string_at(args, "action");
    if (action == "inspect") return browser_dialog_inspect;
    if (action == "accept") return browser_dialog_accept;
    return action == "dismiss" ? browser_dialog_dismiss : other;
  }
  if (tool == "browser_prepare") {
    if (!arguments) return other;
    if (auto kind = string_at_pointer(arguments, {"strategy", "kind"})) {
      return *kind == "existing_profile" ? browser_prepare_existing_profile : other;
    }
    const auto mode = string_at_pointer(arguments, {"profile", "mode"});
    return mode == "isolated_new" || mode == "isolated_named" ? browser_prepare_isolated : other;
  }
  if (tool == "browser_pointer") return arguments ? pointer_operation(args) : other;
  if (tool == "get_browser_state") return arguments ? browser_state_operation(args) : other;
  if (tool == "browser_set_input_files") return browser_set_input_files;
  if (tool == "browser_download") return browser_download;
  return not_applicable;
}

bool is_computer_action(std::string_view tool, ToolOperation operation) {
  if (tool == "page") return false;
  if (tool == "browser_dialog") {
    return operation == ToolOperation::browser_dialog_accept || operation == ToolOperation::browser_dialog_dismiss;
  }
  if (tool == "browser_pointer" || tool == "browser_download" || tool == "browser_set_input_files") return true;
  return contract::any_capability(tool, [](std::string_view id) {
    if (id.starts_with("input.pointer.") || id.starts_with("input.keyboard.")) return true;
    for (std::string_view acting : {"app.kill", "app.launch", "window.activate", "window.frame.set",
                                    "browser.navigate", "browser.input.type", "browser.input.click",
                                    "browser.motion.policy"}) {
      if (id == acting) return true;
    }
    return false;
  });
}

std::string sanitize_telemetry_tool_name(std::string_view name) {
  std::string kept;
  for (char c : name) {
    if (kept.size() == 64) break;
    // Bytes of multi-byte characters are never ASCII letters, so they drop.
    if (c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) kept.push_back(c);
  }
  return kept.empty() ? "unknown" : kept;
}

BrowserRefusalCode browser_refusal_category(std::optional<std::string_view> code) {
  if (!code) return BrowserRefusalCode::other;
  // The codes between "none" and "other" are named by their labels.
  for (auto i = static_cast<std::uint8_t>(BrowserRefusalCode::none) + 1;
       i < static_cast<std::uint8_t>(BrowserRefusalCode::other); ++i) {
    const auto c = static_cast<BrowserRefusalCode>(i);
    if (refusal_code_label(c) == *code) return c;
  }
  return BrowserRefusalCode::other;
}

ToolCallTelemetryContext start_tool_call_telemetry(std::string tool_name, ToolOperation operation, bool tool_known,
                                                   bool arguments_parsed, bool forwarded) {
  return {std::move(tool_name), std::chrono::steady_clock::now(), tool_known, arguments_parsed, forwarded, operation};
}

ToolCompletionRecord complete_tool_call_telemetry(ToolCallTelemetryContext context, const value& result) {
  ToolCompletionRecord r;
  r.duration_bucket = duration_bucket_of(context.started_at);
  r.computer_action = is_computer_action(context.tool_name, context.operation);
  const bool flagged = result.is_object() && [&] {
    const value* e = result.get_object().if_contains("isError");
    return e && e->is_bool() && e->get_bool();
  }();
  if (!context.arguments_parsed) {
    r.error_class = ErrorClass::invalid_params;
  } else if (!context.tool_known) {
    r.error_class = ErrorClass::unknown_tool;
  } else if (flagged) {
    r.error_class = flagged_error_class(result);
  } else {
    r.success = true;
    if (is_browser_tool(context.tool_name) && result.is_object()) r.refusal_code = browser_result_refusal(result);
  }
  r.output_type = output_type_of(result);
  r.output_size_bucket = output_size_of(result);
  r.tool_name = std::move(context.tool_name);
  r.operation = context.operation;
  return r;
}

ToolCompletionRecord complete_tool_call_telemetry(ToolCallTelemetryContext context, std::int64_t error_code) {
  ToolCompletionRecord r;
  r.duration_bucket = duration_bucket_of(context.started_at);
  r.computer_action = is_computer_action(context.tool_name, context.operation);
  if (!context.arguments_parsed) {
    r.error_class = ErrorClass::invalid_params;
  } else if (!context.tool_known) {
    r.error_class = error_code == -32602 ? ErrorClass::invalid_params : ErrorClass::unknown_tool;
  } else if (error_code == -32602) {
    r.error_class = ErrorClass::invalid_params;
  } else if (error_code == -32603 && context.forwarded) {
    r.error_class = ErrorClass::transport_error;
  } else {
    r.error_class = ErrorClass::internal_error;
  }
  r.tool_name = std::move(context.tool_name);
  r.operation = context.operation;
  return r;
}

std::optional<SessionActivityRecord> agent_session_activity(std::string_view tool, const value& arguments,
                                                            bool tool_known, EntryTransport transport,
                                                            TelemetryClientKind client_kind, SessionPresence present,
                                                            std::optional<CaptureScope> scope_hint,
                                                            std::optional<std::string_view> runs_in) {
  if (!tool_known) return std::nullopt;
  const object* args = arguments.if_object();
  if (!args) return std::nullopt;
  const auto session = named_session(*args, runs_in);
  if (!session) return std::nullopt;
  const bool starts = tool == "start_session";
  const auto tables = present == SessionPresence::unknown ? session_tables() : nullptr;
  const bool present_now =
      present == SessionPresence::yes || (tables && tables->session_table_contains(*session));
  if (present_now && !starts) return std::nullopt;
  std::optional<CaptureScope> scope = scope_hint;
  if (starts) {
    scope = parse_capture_scope(args->if_contains("capture_scope"));
  } else if (present == SessionPresence::unknown) {
    scope = tables ? tables->capture_scope_for_session(*session) : std::nullopt;
  }
  AgentSessionTelemetrySink* sink = agent_session_sink();
  if (sink && tool != "end_session") {
    sink->session_declared(*session, {.implicit = !starts,
                                      .revived = present_now && starts,
                                      .capture_scope = scope.value_or(CaptureScope::automatic),
                                      .entry_transport = transport,
                                      .client_kind = client_kind});
  }
  if (!sink) return std::nullopt;
  return SessionActivityRecord{std::string(*session),
                               is_computer_action(tool, classify_tool_operation(tool, &arguments)),
                               call_modality(tool, *args), transport};
}

void report_tool_completion(const ToolCompletionRecord& record, EntryTransport transport,
                            const std::optional<SessionActivityRecord>& activity) {
  if (AgentSessionTelemetrySink* sink = agent_session_sink(); sink && activity) {
    sink->tool_activity(activity->session_id, {.transport = activity->entry_transport,
                                               .computer_action = activity->computer_action,
                                               .modality = activity->modality,
                                               .completion = record});
  }
  mcp_tool_telemetry_properties(record, transport);
}

}  // namespace quv::telemetry
