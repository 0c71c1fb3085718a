/*
 * Builds the JSON body of a telemetry event and reduces free names, versions and durations to
 * short fixed labels. A live event passes the consent check in spawn_telemetry_sender and is
 * queued with only its own properties; telemetry_event_body adds the common ones once an identity
 * is at hand. The catalogue runs the same builder over sample properties, so an inspected event
 * shows the same common fields as a sent one. The system values and the session id are computed on
 * first use and then kept for the life of the process.
 */
#include "driver/telemetry/events.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>

#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "driver/contract/capabilities.hpp"
#include "driver/telemetry/consent.hpp"
#include "driver/telemetry/delivery.hpp"

#ifndef QUV_TELEMETRY_API_KEY
// Used only when the build defines no key. A definition should be a string literal, because
// telemetry_api_key hands it out as a view that must stay valid after the call.
#define QUV_TELEMETRY_API_KEY ""
#endif

namespace quv::telemetry {

using boost::json::object;

namespace {

constexpr std::string_view kDefaultEndpoint = "https://telemetry.quv.dev";

// The names telemetry_event_catalog accepts, in the order its error message lists them. A name
// added here without a branch in sample_properties is shown with the common properties only, as
// quv_driver_serve is.
constexpr std::string_view kCatalogue[] = {
    "quv_driver_installation_registered", "quv_driver_release_installed",
    "quv_driver_serve",                   "quv_driver_cli_completed",
    "quv_driver_mcp_session_started",     "quv_driver_mcp_tool_completed",
    "quv_driver_mcp_startup_completed",   "quv_driver_agent_session_started",
    "quv_driver_agent_session_ended",     "quv_driver_permissions_gate_started",
    "quv_driver_permissions_gate_dismissed", "quv_driver_permissions_gate_completed",
    "quv_driver_update_checked",          "quv_driver_update_apply_started",
    "quv_driver_update_apply_completed"};

constexpr const char* kCiVariables[] = {"CI",        "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS", "GITLAB_CI",
                                        "JENKINS_URL", "CIRCLECI",             "BUILDKITE",      "TF_BUILD",
                                        "TEAMCITY_VERSION", "TRAVIS",          "APPVEYOR",       "BITBUCKET_BUILD_NUMBER",
                                        "CODEBUILD_BUILD_ID", "DRONE",         "HUDSON_URL",     "CI_NAME"};

// The defaults are what gets reported for a field that uname cannot supply.
struct System {
  std::string os_major = "unknown";
  std::string arch = "unknown";
};

// The kernel's release gives the major (its first run of digits).
const System& system_values() {
  // Initialised once, even when several threads arrive together, so uname runs a single time per
  // process.
  static const System values = [] {
    System s;
    struct utsname u {};
    if (::uname(&u) != 0) return s;
    const std::string_view release(u.release);
    const auto start = release.find_first_of("0123456789");
    if (start != std::string_view::npos) {
      // "6.8.0-45-generic" has start 0 and end 1, which gives "6". If digits run to the end of the
      // string, end is npos and substr cuts the oversized length to what is left.
      const auto end = release.find_first_not_of("0123456789", start);
      s.os_major = std::string(release.substr(start, end - start));
    }
    if (*u.machine) s.arch = u.machine;
    return s;
  }();
  return values;
}

// Links the events of one process run without touching the installation identity. The id is random
// and made on first use, so a forked child shares it only if the parent had already asked for it.
const std::string& process_session_id() {
  static const std::string id = velmoran::ids::uuid_v4();
  return id;
}

// Supplies plausible fixed values for inspection; only the execution mode and the install channel
// are looked up live. When a sender gains or loses a property, its branch here has to be changed
// by hand to match.
object sample_properties(std::string_view event) {
  const auto mode = telemetry_execution_mode();
  if (event == "quv_driver_installation_registered" || event == "quv_driver_release_installed") {
    return installation_properties(resolve_install_channel());
  }
  if (event == "quv_driver_cli_completed") {
    return {{"command", "other"},          {"tool_name", "not_applicable"}, {"operation", "not_applicable"},
            {"computer_action", false},    {"client_kind", "not_applicable"}, {"success", true},
            {"exit_class", "success"},     {"duration_bucket", "lt_100ms"}};
  }
  if (event == "quv_driver_mcp_session_started") {
    object o{{"mcp_client", "unknown"}, {"mcp_client_version_major", "unknown"}, {"protocol_version", "unknown"},
             {"reported_provider", "unknown"}, {"reported_model", "unknown"}, {"reported_agent", "unknown"},
             {"reported_agent_version_major", "unknown"}, {"execution_mode", mode}};
    for (auto flag : {"capability_tools", "capability_roots", "capability_sampling", "capability_experimental",
                      "capability_elicitation_form", "capability_elicitation_url"}) {
      o[flag] = false;
    }
    return o;
  }
  if (event == "quv_driver_mcp_tool_completed") {
    return {{"tool_name", "other"},        {"operation", "not_applicable"}, {"computer_action", false},
            {"success", true},             {"error_class", "none"},         {"refusal_code", "none"},
            {"duration_bucket", "lt_10ms"}, {"output_type", "empty"},       {"output_size_bucket", "0"},
            {"execution_mode", mode}};
  }
  if (event == "quv_driver_mcp_startup_completed") {
    return {{"path", "daemon_proxy"}, {"daemon", "already_running"}, {"success", true},
            {"duration_bucket", "lt_100ms"}, {"execution_mode", mode}};
  }
  if (event == "quv_driver_agent_session_started") {
    return {{"declaration", "start_session"}, {"revived", false}, {"concurrent_sessions_bucket", "1"},
            {"entry_transport", "mcp_stdio"}, {"client_kind", "mcp"}, {"capture_scope", "auto"},
            {"execution_mode", mode}};
  }
  if (event == "quv_driver_agent_session_ended") {
    return {{"end_reason", "explicit"},
            {"duration_bucket", "lt_10s"},
            {"tool_count_bucket", "1_4"},
            {"computer_action_count_bucket", "1_4"},
            {"error_count_bucket", "0"},
            {"browser_refusal_count_bucket", "0"},
            {"had_successful_tool", true},
            {"had_successful_computer_action", true},
            {"used_page", false},
            {"used_browser", true},
            {"used_cursor_tools", false},
            {"used_recording", false},
            {"used_config_write", false},
            {"cursor_outcome_observed", true},
            {"cursor_overlay_enabled_at_end", true},
            {"cursor_theme", "default"},
            {"cursor_motion_customized", false},
            {"multi_cursor_bucket", "1"},
            {"observed_multiple_transports", false},
            {"client_kind", "mcp"},
            {"capture_scope", "auto"},
            {"execution_mode", mode}};
  }
  if (event == "quv_driver_permissions_gate_started") {
    return {{"missing_accessibility", true}, {"missing_screen_recording", true}};
  }
  if (event == "quv_driver_permissions_gate_dismissed") {
    return {{"missing_accessibility", true}, {"missing_screen_recording", true}, {"duration_bucket", "2s_9_999ms"}};
  }
  if (event == "quv_driver_permissions_gate_completed") {
    return {{"missing_accessibility", true}, {"missing_screen_recording", true}, {"panel_shown", true},
            {"dismissed", false},            {"resolution", "granted"},         {"duration_bucket", "2s_9_999ms"}};
  }
  if (event == "quv_driver_update_checked") {
    return {{"source", "cli"}, {"outcome", "available"}, {"target_version", "1.2.3"}, {"cache_hit", false}};
  }
  if (event == "quv_driver_update_apply_started") {
    return {{"target_version", "1.2.3"}, {"daemon_was_running", false}};
  }
  if (event == "quv_driver_update_apply_completed") {
    return {{"target_version", "1.2.3"}, {"outcome", "installed"}, {"failure_class", "none"},
            {"daemon_was_running", false}, {"duration_bucket", "2s_9_999ms"}};
  }
  return {};
}

// Affects only the transport field of an inspected body, since live events are given theirs by the
// caller. What neither test matches, such as the update and installation events, is shown as cli.
EntryTransport inspect_transport(std::string_view event) {
  if (event == "quv_driver_serve" || event.starts_with("quv_driver_permissions_gate_")) return EntryTransport::daemon;
  if (event.starts_with("quv_driver_mcp_") || event == "quv_driver_agent_session_ended") return EntryTransport::mcp_stdio;
  return EntryTransport::cli;
}

}  // namespace


std::string_view telemetry_api_key() { return QUV_TELEMETRY_API_KEY; }

std::string telemetry_endpoint() {
  // An override that is set but empty counts as unset, so the default address still applies.
  if (const char* v = std::getenv("QUV_DRIVER_TELEMETRY_ENDPOINT"); v && *v) return v;
  return std::string(kDefaultEndpoint);
}

object telemetry_event_body(std::string_view event, object properties, const TelemetryIdentity& identity,
                            EntryTransport transport) {
  const auto& system = system_values();
  // Being set is enough, whatever the value: CI=false still marks the event as coming from CI.
  const bool is_ci = std::any_of(std::begin(kCiVariables), std::end(kCiVariables),
                                 [](const char* v) { return std::getenv(v) != nullptr; });
  // From here on the common values are assigned over whatever the event brought, so an event
  // cannot use one of these keys for its own data.
  properties["telemetry_schema_version"] = 3;
  // The one common key an event may set itself: a product_version already present is kept, while
  // $lib_version below always names the running driver.
  if (!properties.contains("product_version")) properties["product_version"] = velmoran::kDriverVersion;
  properties["os_family"] = "linux";
  properties["os_major"] = system.os_major;
  properties["arch"] = system.arch;
  properties["is_ci"] = is_ci;
  properties["is_synthetic"] = env_bool("QUV_DRIVER_TELEMETRY_SYNTHETIC").value_or(false);
  properties["transport"] = transport_name(transport);
  properties["process_session_id"] = process_session_id();
  properties["id_persisted"] = identity.persisted;
  // The capture service interprets these two keys itself: the first asks it not to build a person
  // profile, the second not to derive a location from the sender's IP address.
  properties["$process_person_profile"] = false;
  properties["$geoip_disable"] = true;
  properties["$lib"] = "quv-driver-rs";
  properties["$lib_version"] = velmoran::kDriverVersion;
  return {{"api_key", telemetry_api_key()},
          {"event", event},
          {"distinct_id", identity.id},
          {"properties", std::move(properties)}};
}

// Matches the name exactly, including case, and sends nothing: the body is only built and
// returned.
velmoran::Result<object> telemetry_event_catalog(std::string_view event) {
  if (std::find(std::begin(kCatalogue), std::end(kCatalogue), event) == std::end(kCatalogue)) {
    std::string names;
    for (auto name : kCatalogue) names += (names.empty() ? "" : ", ") + std::string(name);
    return velmoran::fail("unknown telemetry event; expected one of: " + names);
  }
  // The placeholder keeps the real installation id out of the inspect output, while the flag still
  // tells whether a persisted identity could be read.
  const TelemetryIdentity identity{"redacted-installation-id", read_persisted_identity().has_value()};
  return telemetry_event_body(event, sample_properties(event), identity, inspect_transport(event));
}

// Consent is checked before anything is queued, so with telemetry off the event is dropped without
// a trace. The name is copied into a string because the writer thread may use it after the
// caller's view has gone.
void spawn_telemetry_sender(std::string_view event, object properties, EntryTransport transport) {
  if (!telemetry_enabled_state().enabled) return;
  queue_telemetry_event(std::string(event), std::move(properties), transport);
}

// The result is ignored because the caller goes on either way. One send may take up to 3 s, so
// events can still be unsent when this returns.
void drain_pending_telemetry() { (void)wait_for_telemetry_writer(std::chrono::milliseconds(750)); }

std::string classify_mcp_client_kind(std::optional<std::string_view> raw) {
  const auto name = velmoran::text::ascii_lower(velmoran::text::trim(raw.value_or("")));
  // Matched as substrings from the top, so the order is the priority: "Claude Code" gives
  // claude_code, and a name holding both "cursor" and "vscode" gives cursor.
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"claude", "claude_code"}, {"codex", "codex"},   {"cursor", "cursor"},     {"windsurf", "windsurf"},
      {"vscode", "vscode"},      {"visual studio code", "vscode"}, {"zed", "zed"}, {"openclaw", "openclaw"},
      {"opencode", "opencode"},  {"hermes", "hermes"}};
  for (const auto& [part, kind] : kKinds) {
    if (name.find(part) != std::string::npos) return std::string(kind);
  }
  // Too short for the substring table, where it would also match "copilot" or "api-client". It has
  // to be the whole name or be followed by a slash or space, as in "pi/0.3".
  if (name == "pi" || name.starts_with("pi/") || name.starts_with("pi ")) return "pi";
  // A missing or blank name is unknown; a name that was given but not recognised is other.
  if (name.empty()) return "unknown";
  return "other";
}

// Compares exactly, so the caller must pass the underscore form: "list_tools" is kept,
// "list-tools" becomes other.
std::string cli_command_telemetry_name(std::string_view command) {
  static constexpr std::string_view kNames[] = {
      "call",      "stop",     "status",     "update",    "doctor",      "skills",       "config",
      "history",   "describe", "manifest",   "diagnose",  "recording",   "dump_docs",    "autostart",
      "extension", "list_tools", "mcp_config", "permissions", "check_update", "kwin_capture"};
  for (auto name : kNames) {
    if (command == name) return std::string(name);
  }
  return "other";
}

std::string version_major_token(std::optional<std::string_view> text) {
  if (!text) return "unknown";
  const auto start = text->find_first_of("0123456789");
  if (start == std::string_view::npos) return "unknown";
  const auto end = text->find_first_not_of("0123456789", start);
  const auto run = text->substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // Only the first run counts: "v2.14" gives "2", but "build20240115-2" gives unknown, because its
  // eight digits are neither shortened nor skipped in favour of the later 2.
  return run.size() <= 4 ? std::string(run) : "unknown";
}

std::string computer_action_of_tool(std::string_view tool) {
  // Reported under the name of type_text without a capability lookup, unlike run_actions, which is
  // looked up and reported as run_steps.
  if (tool == "type_text_chars") return "type_text";
  const std::string_view name = tool == "run_actions" ? std::string_view("run_steps") : tool;
  // The predicate accepts everything, so this asks only whether the tool has at least one
  // capability.
  return contract::any_capability(name, [](std::string_view) { return true; }) ? std::string(name) : "other";
}

// Lower bounds are inclusive: 99 gives lt_100ms, 100 gives 100_499ms and 10000 gives gte_10s.
std::string_view startup_duration_bucket(std::uint64_t ms) {
  if (ms < 100) return "lt_100ms";
  if (ms < 500) return "100_499ms";
  if (ms < 2000) return "500ms_1_999ms";
  if (ms < 10000) return "2s_9_999ms";
  return "gte_10s";
}

}  // namespace quv::telemetry
