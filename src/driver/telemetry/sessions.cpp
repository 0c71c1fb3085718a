#include "driver/telemetry/sessions.hpp"

#include <atomic>
#include <bit>
#include <limits>
#include <set>
#include <unordered_map>

#include "base/text.hpp"
#include "driver/telemetry/consent.hpp"

namespace quv::telemetry {

using boost::json::object;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSessionLimit = 256;
constexpr std::uint64_t kToolEventsPerWindow = 1000;
constexpr auto kToolWindow = std::chrono::seconds(3600);

constexpr std::string_view kEndReasons[] = {"explicit", "idle_timeout", "process_exit", "unknown"};
template <std::size_t N>
std::string_view pick(const std::string_view (&table)[N], std::size_t index) {
  return table[index < N ? index : N - 1];
}

bool in(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

std::string_view duration_bucket(std::uint64_t seconds) {
  if (seconds < 10) return "lt_10s";
  if (seconds < 60) return "10_59s";
  if (seconds < 300) return "1_4min";
  if (seconds < 1800) return "5_29min";
  return "gte_30min";
}

std::string_view count_bucket(std::uint64_t n) {
  if (n == 0) return "0";
  if (n < 5) return "1_4";
  if (n < 20) return "5_19";
  if (n < 100) return "20_99";
  return "gte_100";
}

std::string_view error_bucket(std::uint64_t n) {
  if (n == 0) return "0";
  if (n == 1) return "1";
  if (n < 5) return "2_4";
  return "gte_5";
}

std::string_view few_bucket(std::uint64_t n) {
  if (n <= 1) return "1";
  if (n == 2) return "2";
  if (n < 6) return "3_5";
  return "gte_6";
}

void bump(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

struct Stats {
  Clock::time_point started_at;
  std::uint64_t tool_count = 0, computer_action_count = 0, error_count = 0, browser_refusal_count = 0;
  bool had_successful_tool = false, had_successful_computer_action = false, used_page = false, used_browser = false,
       used_cursor_tools = false, used_recording = false, used_config_write = false, used_window_modality = false,
       used_desktop_modality = false;
  CaptureScope capture_scope = CaptureScope::automatic;
  TelemetryClientKind client_kind = TelemetryClientKind::cli;
  EntryTransport entry_transport = EntryTransport::cli;
  std::uint8_t transports_seen = 0;
};

std::uint8_t bit_of(EntryTransport t) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(t)); }

// One table for the process, as the sink is stateless.
struct SessionTable {
  std::mutex mutex;
  std::unordered_map<std::string, Stats> sessions;
};
SessionTable& table() {
  static SessionTable t;
  return t;
}

class SessionSink final : public AgentSessionTelemetrySink {
 public:
  explicit SessionSink(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

  void session_declared(std::string_view key, const AgentSessionStart& start) override {
    auto& t = table();
    if (!telemetry_enabled_state().enabled) {
      std::lock_guard lock(t.mutex);
      t.sessions.erase(std::string(key));
      return;
    }
    std::size_t concurrent = 0;
    {
      std::lock_guard lock(t.mutex);
      if (auto found = t.sessions.find(std::string(key)); found != t.sessions.end()) {
        found->second.transports_seen |= bit_of(start.entry_transport);
        return;
      }
      if (t.sessions.size() >= kSessionLimit) return;
      Stats s;
      s.started_at = now_();
      s.capture_scope = start.capture_scope;
      s.client_kind = start.client_kind;
      s.entry_transport = start.entry_transport;
      s.transports_seen = bit_of(start.entry_transport);
      t.sessions.emplace(std::string(key), s);
      concurrent = t.sessions.size();
    }
    object p{{"declaration", start.implicit ? "implicit_first_action" : "start_session"},
             {"revived", start.revived},
             {"concurrent_sessions_bucket", few_bucket(concurrent)},
             {"entry_transport", transport_name(start.entry_transport)},
             {"client_kind", client_kind_label(start.client_kind)},
             {"capture_scope", capture_scope_label(start.capture_scope)},
             {"execution_mode", telemetry_execution_mode()}};
    spawn_telemetry_sender("quv_driver_agent_session_started", std::move(p), start.entry_transport);
  }

  void tool_activity(std::string_view key, const ToolCallFacts& f) override {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    if (!telemetry_enabled_state().enabled) {
      t.sessions.erase(std::string(key));
      return;
    }
    auto found = t.sessions.find(std::string(key));
    const auto& tool = f.completion.tool_name;
    if (found == t.sessions.end() || tool == "history_query" || tool == "history_status") return;
    auto& s = found->second;
    s.transports_seen |= bit_of(f.transport);
    if (f.modality == CallModality::window) s.used_window_modality = true;
    if (f.modality == CallModality::desktop) s.used_desktop_modality = true;
    if (tool == "start_session" || tool == "end_session") return;
    const bool refused = f.completion.refusal_code != BrowserRefusalCode::none;
    const bool action = f.computer_action && !refused;
    bump(s.tool_count);
    if (action) bump(s.computer_action_count);
    if (!f.completion.success) bump(s.error_count);
    if (is_browser_tool(tool) && refused) bump(s.browser_refusal_count);
    s.had_successful_tool |= f.completion.success;
    s.had_successful_computer_action |= action && f.completion.success;
    s.used_page |= tool == "page";
    s.used_browser |= is_browser_tool(tool);
    s.used_recording |= in(tool, {"start_recording", "stop_recording", "replay_trajectory"});
    s.used_config_write |= tool == "set_config";
    s.used_cursor_tools |= in(tool, {"set_agent_cursor_theme", "get_agent_cursor_state", "set_agent_cursor_motion",
                                     "set_agent_cursor_enabled"});
  }

  void agent_session_ended(std::string_view key, EndReason reason,
                           const std::optional<CursorEndState>& cursor) override {
    std::optional<Stats> taken;
    {
      auto& t = table();
      std::lock_guard lock(t.mutex);
      if (auto found = t.sessions.find(std::string(key)); found != t.sessions.end()) {
        taken = found->second;
        t.sessions.erase(found);
      }
    }
    if (!taken || !telemetry_enabled_state().enabled) return;
    const auto& s = *taken;
    const auto now = now_();
    const auto seconds =
        now < s.started_at ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now - s.started_at).count();
    const CursorEndState c = cursor.value_or(CursorEndState{});
    static constexpr std::string_view kThemes[] = {"default", "custom", "unknown"};
    object p{{"end_reason", pick(kEndReasons, static_cast<std::size_t>(reason))},
             {"duration_bucket", duration_bucket(static_cast<std::uint64_t>(seconds))},
             {"tool_count_bucket", count_bucket(s.tool_count)},
             {"computer_action_count_bucket", count_bucket(s.computer_action_count)},
             {"error_count_bucket", error_bucket(s.error_count)},
             {"browser_refusal_count_bucket", error_bucket(s.browser_refusal_count)},
             {"had_successful_tool", s.had_successful_tool},
             {"had_successful_computer_action", s.had_successful_computer_action},
             {"used_page", s.used_page},
             {"used_browser", s.used_browser},
             {"used_cursor_tools", s.used_cursor_tools},
             {"used_recording", s.used_recording},
             {"used_config_write", s.used_config_write},
             {"used_window_modality", s.used_window_modality},
             {"used_desktop_modality", s.used_desktop_modality},
             {"cursor_outcome_observed", c.outcome_observed},
             {"cursor_overlay_enabled_at_end", c.overlay_enabled},
             {"cursor_theme", pick(kThemes, cursor ? c.theme : 2)},
             {"cursor_motion_customized", c.motion_customized},
             {"multi_cursor_bucket", few_bucket(c.cursor_count)},
             {"observed_multiple_transports", std::popcount(s.transports_seen) > 1},
             {"client_kind", client_kind_label(s.client_kind)},
             {"capture_scope", capture_scope_label(s.capture_scope)},
             {"execution_mode", telemetry_execution_mode()}};
    spawn_telemetry_sender("quv_driver_agent_session_ended", std::move(p), s.entry_transport);
  }

 private:
  std::function<Clock::time_point()> now_;
};

std::atomic<AgentSessionTelemetrySink*> sink_slot{nullptr};

ToolEventWindow& process_window() {
  static ToolEventWindow window;
  return window;
}

struct ReportedSessions {
  std::mutex mutex;
  std::set<std::string> keys;
};

}  // namespace

AgentSessionTelemetrySink* agent_session_sink() { return sink_slot.load(); }

void register_agent_session_sink(std::unique_ptr<AgentSessionTelemetrySink> sink) {
  AgentSessionTelemetrySink* expected = nullptr;
  // Filled once; it lives as long as the process.
  if (sink_slot.compare_exchange_strong(expected, sink.get())) (void)sink.release();
}

std::unique_ptr<AgentSessionTelemetrySink> make_agent_session_telemetry(std::function<Clock::time_point()> now) {
  return std::make_unique<SessionSink>(std::move(now));
}

bool ToolEventWindow::admit(bool priority, TimePoint now) {
  std::lock_guard lock(mutex_);
  if (!start_ || (now >= *start_ && now - *start_ >= kToolWindow)) {
    start_ = now;
    count_ = 1;
    priority_seen_ = priority;
    return true;
  }
  if (count_ < kToolEventsPerWindow) {
    ++count_;
    priority_seen_ = priority_seen_ || priority;
    return true;
  }
  if (priority && !priority_seen_) {
    priority_seen_ = true;
    return true;
  }
  return false;
}

std::optional<object> tool_completed_properties(const ToolCompletionRecord& r) {
  if (r.tool_name == "history_query" || r.tool_name == "history_status") return std::nullopt;
  const bool unnamed = r.error_class == ErrorClass::invalid_params || r.error_class == ErrorClass::unknown_tool;
  return object{{"tool_name", unnamed ? std::string("other") : computer_action_of_tool(r.tool_name)},
                {"operation", operation_label(r.operation)},
                {"computer_action", r.computer_action},
                {"success", r.success},
                {"error_class", error_class_label(r.error_class)},
                {"refusal_code", refusal_code_label(r.refusal_code)},
                {"duration_bucket", duration_bucket_label(r.duration_bucket)},
                {"output_type", output_type_label(r.output_type)},
                {"output_size_bucket", output_size_bucket_label(r.output_size_bucket)},
                {"execution_mode", telemetry_execution_mode()}};
}

void mcp_tool_telemetry_properties(const ToolCompletionRecord& record, EntryTransport transport) {
  auto properties = tool_completed_properties(record);
  if (!properties || !telemetry_enabled_state().enabled) return;
  const bool priority = record.computer_action && record.success && record.refusal_code == BrowserRefusalCode::none;
  if (!process_window().admit(priority, Clock::now())) return;
  spawn_telemetry_sender("quv_driver_mcp_tool_completed", std::move(*properties), transport);
}

object session_started_properties(const McpSessionTelemetry& r) {
  const auto reported = r.reported.value_or(McpSessionTelemetry::Reported{});
  const auto opt = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  const bool known_protocol = in(r.protocol_version, {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"});
  return object{{"mcp_client", classify_mcp_client_kind(r.client_name)},
                {"mcp_client_version_major", version_major_token(opt(r.client_version))},
                {"protocol_version", known_protocol ? r.protocol_version : std::string("unknown")},
                {"capability_tools", r.tools},
                {"capability_roots", r.roots},
                {"capability_sampling", r.sampling},
                {"capability_experimental", r.experimental},
                {"capability_elicitation_form", r.elicitation_form},
                {"capability_elicitation_url", r.elicitation_url},
                {"reported_provider", classify_reported_provider(opt(reported.provider))},
                {"reported_model", classify_reported_model(opt(reported.model))},
                {"reported_agent", classify_mcp_client_kind(opt(reported.agent))},
                {"reported_agent_version_major", version_major_token(opt(reported.agent_version))},
                {"execution_mode", telemetry_execution_mode()}};
}

void mcp_session_telemetry(const McpSessionTelemetry& r, EntryTransport transport) {
  if (!telemetry_enabled_state().enabled) return;
  auto properties = session_started_properties(r);
  const auto& client = properties.at("mcp_client").as_string();
  const auto key = transport == EntryTransport::mcp_http ? "mcp_http:" + std::string(client) : std::string("mcp_stdio");
  {
    static ReportedSessions reported;
    std::lock_guard lock(reported.mutex);
    if (!reported.keys.insert(key).second) return;
  }
  spawn_telemetry_sender("quv_driver_mcp_session_started", std::move(properties), transport);
}

void mcp_startup_telemetry(std::string_view path, std::string_view daemon, bool success,
                           std::chrono::milliseconds duration) {
  const bool known = in(daemon, {"launched", "already_running", "launch_failed", "launch_timeout", "unreachable",
                                 "unsupported_relaunch", "not_applicable"});
  object p{{"path", path == "daemon_proxy" ? path : std::string_view("unknown")},
           {"daemon", known ? daemon : std::string_view("unknown")},
           {"success", success},
           {"duration_bucket", startup_duration_bucket(static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration.count())))},
           {"execution_mode", telemetry_execution_mode()}};
  spawn_telemetry_sender("quv_driver_mcp_startup_completed", std::move(p), EntryTransport::mcp_stdio);
}

std::string classify_reported_provider(std::optional<std::string_view> raw) {
  const auto p = velmoran::text::ascii_lower(velmoran::text::trim(raw.value_or("")));
  if (p.empty()) return "unknown";
  if (p == "openai") return "openai";
  if (p == "anthropic") return "anthropic";
  if (in(p, {"google", "google-ai", "google_vertex"})) return "google";
  if (in(p, {"azure", "azure-openai", "microsoft"})) return "microsoft";
  if (in(p, {"aws", "bedrock", "amazon"})) return "amazon";
  if (in(p, {"xai", "x.ai"})) return "xai";
  return "custom";
}

std::string classify_reported_model(std::optional<std::string_view> raw) {
  const auto m = velmoran::text::ascii_lower(velmoran::text::trim(raw.value_or("")));
  const auto has = [&](std::string_view part) { return m.find(part) != std::string::npos; };
  if (m.empty()) return "unknown";
  if (m.starts_with("claude-")) {
    if (has("opus")) return "claude_opus";
    if (has("sonnet")) return "claude_sonnet";
    if (has("haiku")) return "claude_haiku";
    return "claude_other";
  }
  if (m.starts_with("gpt-5")) return "gpt_5";
  if (m.starts_with("gpt-4.1")) return "gpt_4_1";
  if (m.starts_with("gpt-4o")) return "gpt_4o";
  if (m.starts_with("gpt-4")) return "gpt_4";
  for (std::string_view o : {"o1", "o3", "o4"}) {
    if (m == o || m.starts_with(std::string(o) + "-")) return "openai_" + std::string(o);
  }
  if (m.starts_with("gemini-")) {
    if (has("flash")) return "gemini_flash";
    if (has("pro")) return "gemini_pro";
    return "gemini_other";
  }
  if (m.starts_with("nova-")) return "amazon_nova";
  if (m.starts_with("phi-")) return "microsoft_phi";
  return "custom";
}

}  // namespace quv::telemetry
