/*
 * Answers how risky a tool is and what protects it, from two compiled-in tables. One maps tool
 * names to risk classes; the other, built by table(), holds the protected capability classes with
 * their scopes, lifetimes and behavior. tool_risk_profile joins the two: the class comes from the
 * first, and enforcement from whether an active row of the second names the tool. mode_enforcement
 * turns a row's behavior class and a permission mode into a decision, and
 * enforcement_adapter_inventory writes the rows and those decisions as JSON. The tables are
 * constant once built, so lookups hand out views and pointers into them without copying.
 */
#include "driver/authorization/risk.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "base/json_tree.hpp"

namespace quv::authorization {

using boost::json::array;
using boost::json::object;
using boost::json::value;

namespace {

// The name is a view of a string literal, which lasts for the whole program.
struct Reviewed {
  std::string_view tool;
  RiskClass risk;
};

// Every tool the driver offers, by class; sorted for the lookup.
constexpr auto kReviewed = [] {
  using R = RiskClass;
  // Grouped by class for reading; the order here does not matter because the rows are sorted
  // below. No row uses unclassified, which is_reviewed_tool relies on, and none uses r4.
  auto rows = std::to_array<Reviewed>({
      {"probe", R::r0}, {"get_guide", R::r0}, {"get_config", R::r0}, {"get_session", R::r0},
      {"list_sessions", R::r0}, {"health_report", R::r0}, {"get_screen_size", R::r0},
      {"check_for_update", R::r0}, {"get_cursor_position", R::r0}, {"get_recording_state", R::r0},
      {"get_agent_cursor_state", R::r0},
      {"drag", R::r1}, {"click", R::r1}, {"scroll", R::r1}, {"hotkey", R::r1}, {"type_text", R::r1},
      {"press_key", R::r1}, {"set_value", R::r1}, {"run_steps", R::r1}, {"mouse_drag", R::r1},
      {"run_script", R::r1}, {"launch_app", R::r1}, {"right_click", R::r1}, {"move_cursor", R::r1},
      {"invoke_menu", R::r1}, {"end_session", R::r1}, {"double_click", R::r1}, {"start_session", R::r1},
      {"bring_to_front", R::r1}, {"mouse_button_up", R::r1}, {"type_text_chars", R::r1},
      {"clipboard_write", R::r1}, {"set_window_frame", R::r1}, {"mouse_button_down", R::r1},
      {"parallel_mouse_drag", R::r1}, {"set_agent_cursor_theme", R::r1}, {"set_agent_cursor_motion", R::r1},
      {"set_agent_cursor_enabled", R::r1},
      {"zoom", R::r2}, {"list_apps", R::r2}, {"set_config", R::r2}, {"list_windows", R::r2},
      {"verify_state", R::r2}, {"browser_type", R::r2}, {"browser_click", R::r2}, {"history_query", R::r2},
      {"clipboard_read", R::r2}, {"browser_select", R::r2}, {"history_status", R::r2},
      {"start_recording", R::r2}, {"browser_prepare", R::r2}, {"browser_pointer", R::r2},
      {"browser_navigate", R::r2}, {"debug_window_info", R::r2}, {"check_permissions", R::r2},
      {"get_browser_state", R::r2}, {"parse_visual_regions", R::r2}, {"browser_motion_policy", R::r2},
      {"get_accessibility_tree", R::r2},
      {"page", R::r3}, {"kill_app", R::r3}, {"stop_recording", R::r3}, {"install_ffmpeg", R::r3},
      {"browser_dialog", R::r3}, {"get_window_state", R::r3}, {"browser_download", R::r3},
      {"get_desktop_state", R::r3}, {"replay_trajectory", R::r3}, {"install_extension", R::r3},
      {"browser_set_input_files", R::r3},
  });
  // Runs at compile time. tool_risk_class does a binary search with the same byte-wise comparison,
  // so without this sort it would miss names that are present.
  std::sort(rows.begin(), rows.end(), [](const Reviewed& a, const Reviewed& b) { return a.tool < b.tool; });
  return rows;
}();

using P = ProfileBehaviorClass;
using E = RiskEnforcement;
using R = RiskClass;

// A grantable class's scope keys, ending with the mode and the two policy
// digests, so a grant matches nothing after either changes.
std::vector<std::string_view> bound(std::initializer_list<std::string_view> keys) {
  std::vector<std::string_view> out(keys);
  // The order is kept: bound({"daemon_generation"}) gives daemon_generation, permission_mode,
  // managed_policy_sha256, user_policy_sha256, and the inventory lists the scope keys from that
  // vector.
  out.insert(out.end(), {"permission_mode", "managed_policy_sha256", "user_policy_sha256"});
  return out;
}

// Shared by the rows that use a protected-resource grant and by the isolated browser profile.
// table() copies it on its first call, so that call must come after this file's static
// initialization.
const std::vector<std::string_view> kResourceTriggers = {"session_end", "expiry", "policy_change",
                                                         "resource_identity_change", "daemon_restart"};

// These shared texts go into the inventory word for word, so an edit to one changes the output of
// every row that uses it.
constexpr std::string_view kProfileSource =
    "built_in_standard; unattended_bounded_profile; trusted_unrestricted_mode; optional_capability_manifest_ceiling";
constexpr std::string_view kProfileRequirement = "profile_behavior_and_optional_capability_manifest";
constexpr std::string_view kResourceGrant = "protected_resource_grant";
constexpr std::string_view kRequired = "authorization_required";

// Builds the rows on the first call and keeps them until the program ends, which is why spans, row
// pointers and string views taken from them stay valid. Initialization of a local static is
// thread-safe, and the rows are never changed afterwards.
const std::vector<ProtectedAdapter>& table() {
  // Fields are filled by position, in the order ProtectedAdapter declares them. The idle lifetime
  // comes before the absolute one and both have the same type, so swapping them would still
  // compile: process_control has 120 seconds idle and 600 absolute. A tool may stand in several
  // rows, as click does in desktop_input and os_security_prompt.
  static const std::vector<ProtectedAdapter> rows = {
      {"browser_prepare.isolated", {"browser_prepare[profile.mode=isolated]"}, E::active, R::r1,
       "driver_owned_browser_profile",
       bound({"daemon_generation", "public_session", "transport_session", "pid", "profile_mode", "profile_name"}),
       std::nullopt, std::nullopt, std::nullopt, kProfileRequirement, kResourceTriggers, kRequired, kProfileSource,
       P::routine},
      {"browser_prepare.existing_profile", {"browser_prepare[strategy.kind=existing_profile]"}, E::active, R::r2,
       "existing_browser_profile",
       bound({"daemon_generation", "public_session", "transport_session", "pid", "window_id", "process_fingerprint",
        "browser_product", "endpoint_owner"}),
       "existing_profile_session_grant", 1800, 28800, "profile_approval_behavior_and_optional_capability_manifest",
       {"session_end", "idle_expiry", "absolute_expiry", "policy_change", "process_identity_change",
        "endpoint_identity_change", "daemon_restart", "reconnect_budget_exhaustion"},
       "browser_consent_required",
       "launch_grant_or_authorization_host_in_standard; unattended_in_bounded; "
       "trusted_launch_acknowledgement_in_unrestricted; optional_capability_manifest_ceiling",
       P::grant_in_standard},
      {"private_observation",
       {"get_desktop_state", "get_accessibility_tree", "get_window_state", "parse_visual_regions", "verify_state",
        "list_apps", "list_windows", "debug_window_info", "get_browser_state", "browser_dialog[action=inspect]",
        "page[action=get_text|query_dom]", "zoom", "start_recording"},
       E::active, R::r2, "user_window_or_display_observation",
       bound({"daemon_generation", "public_session", "pid", "process_fingerprint", "window_id", "display_generation",
        "capture_scope"}),
       kResourceGrant, 1800, 28800, kProfileRequirement, kResourceTriggers, kRequired, kProfileSource, P::routine},
      {"computer_history", {"history_status", "history_query"}, E::active, R::r2, "computer_history_metadata",
       bound({"daemon_generation", "public_session", "operation"}), kResourceGrant, 1800, 28800,
       "explicit_standard_grant_or_approved_capability_manifest", kResourceTriggers, kRequired,
       "authorization_host_in_standard; approved_capability_manifest_in_bounded; trusted_unrestricted_mode",
       P::grant_in_standard},
      {"desktop_input",
       {"click", "double_click", "right_click", "drag", "scroll", "move_cursor", "mouse_button_down",
        "mouse_button_up", "mouse_drag", "parallel_mouse_drag", "replay_trajectory", "type_text", "type_text_chars",
        "press_key", "hotkey", "set_value", "bring_to_front", "set_window_frame"},
       E::active, R::r1, "user_window_or_display_input",
       bound({"daemon_generation", "public_session", "pid", "process_fingerprint", "window_id", "display_generation",
        "delivery_mode_ceiling"}),
       kResourceGrant, 1800, 28800, kProfileRequirement, kResourceTriggers, kRequired, kProfileSource, P::routine},
      {"file_transfer_and_output",
       {"browser_set_input_files", "browser_download", "get_desktop_state[with_file_output]",
        "get_window_state[with_file_output]", "start_recording", "stop_recording", "replay_trajectory",
        "install_ffmpeg", "install_extension"},
       E::active, R::r3, "canonical_file_path_and_destination",
       bound({"daemon_generation", "public_session", "browser_binding", "tab", "canonical_path", "destination_class",
        "direction"}),
       kResourceGrant, 1800, 28800, kProfileRequirement, kResourceTriggers, kRequired, kProfileSource, P::routine},
      {"browser_consequential_action", {"browser_dialog[action=accept|dismiss]"}, E::active, R::r3,
       "typed_browser_consequential_action",
       bound({"daemon_generation", "public_session", "browser_binding", "tab", "origin", "action_kind"}),
       kResourceGrant, 300, 1800, kProfileRequirement, kResourceTriggers, kRequired, kProfileSource, P::routine},
      {"browser_unbounded_script",
       {"page[action=execute_javascript|click_element|insert_text|type_keystrokes|enable_javascript_apple_events]"},
       E::active, R::r3, "unbounded_authenticated_page_script", {}, "trusted_launch_mode_gate", std::nullopt,
       std::nullopt, "not_grantable_in_standard_or_bounded", {}, "unbounded_operation_requires_unrestricted",
       "unrestricted_mode_with_trusted_launch_time_risk_acknowledgement", P::unrestricted_only},
      {"browser_bound_input",
       {"browser_navigate", "browser_motion_policy", "browser_click", "browser_type", "browser_select",
        "browser_pointer"},
       E::active, R::r2, "authenticated_browser_binding_and_tab_input",
       bound({"daemon_generation", "public_session", "browser_binding", "tab", "origin"}),
       kResourceGrant, 1800, 28800, kProfileRequirement, kResourceTriggers, kRequired, kProfileSource, P::routine},
      {"process_control", {"kill_app"}, E::active, R::r3, "exact_process_termination",
       bound({"daemon_generation", "public_session", "pid", "process_fingerprint"}), kResourceGrant,
       120, 600, "driver_ownership_in_standard; unattended_in_bounded; optional_capability_manifest",
       kResourceTriggers, kRequired,
       "driver_ownership_in_standard; unattended_bounded_profile; trusted_unrestricted_mode; "
       "optional_capability_manifest_ceiling",
       P::bounded_or_unrestricted},
      {"os_permission_prompt", {"check_permissions[prompt=true]"}, E::active, R::r2,
       "operating_system_permission_prompt", {"daemon_generation", "permission_mode"}, std::nullopt, std::nullopt,
       std::nullopt, "never_agent_controllable", {}, "os_permission_prompt_requires_trusted_host",
       "trusted_host_setup_outside_the_agent_tool_path", P::denied},
      {"os_security_prompt",
       {"click", "double_click", "right_click", "drag", "scroll", "mouse_button_down", "mouse_button_up",
        "mouse_drag", "parallel_mouse_drag", "type_text", "type_text_chars", "press_key", "hotkey", "set_value",
        "invoke_menu"},
       E::active, R::r4, "operating_system_security_or_consent_prompt", {"daemon_generation", "permission_mode"},
       "trusted_launch_mode_gate", std::nullopt, std::nullopt, "not_grantable_in_standard_or_bounded", {},
       "security_prompt_protected", "unrestricted_mode_with_trusted_launch_time_risk_acknowledgement",
       P::unrestricted_only},
      {"driver_configuration", {"set_config"}, E::active, R::r2, "persistent_driver_configuration",
       bound({"daemon_generation"}), kResourceGrant, 300, 1800, kProfileRequirement,
       kResourceTriggers, kRequired, kProfileSource, P::routine},
      {"clipboard", {"clipboard_read", "clipboard_write"}, E::active, R::r2, "system_clipboard",
       bound({"daemon_generation", "public_session", "operation", "content_kind"}), kResourceGrant,
       1800, 28800, kProfileRequirement, kResourceTriggers, kRequired, kProfileSource, P::routine},
      {"devices", {"microphone", "camera"}, E::not_exposed, R::unclassified, "device_capture", {}, std::nullopt,
       std::nullopt, std::nullopt, "required_before_exposure", {}, std::nullopt, "capability_not_exposed", P::denied},
      {"shell_and_network", {"generic_shell", "generic_network"}, E::not_exposed, R::unclassified,
       "open_ended_external_capability", {}, std::nullopt, std::nullopt, std::nullopt, "required_before_exposure", {},
       std::nullopt, "capability_not_exposed", P::denied},
  };
  return rows;
}


// The inventory writes one entry per mode listed here in each of its two by-mode objects, so a
// mode left out of this list would be absent from both.
constexpr std::array<PermissionMode, 3> kModes = {PermissionMode::standard, PermissionMode::bounded,
                                                  PermissionMode::unrestricted};

std::string_view mode_enforcement_name(ModeEnforcement m) {
  switch (m) {
    case ModeEnforcement::allow: return "allow";
    case ModeEnforcement::deny: return "deny";
    case ModeEnforcement::require_grant: return "require_grant";
    case ModeEnforcement::manifest: return "manifest";
  }
  // Reached only by a value outside the enumerators, which then reads as the strictest answer.
  return "deny";
}

std::string_view profile_name(ProfileBehaviorClass p) {
  switch (p) {
    case P::routine: return "routine";
    case P::grant_in_standard: return "grant_in_standard";
    case P::bounded_or_unrestricted: return "bounded_or_unrestricted";
    case P::unrestricted_only: return "unrestricted_only";
    case P::denied: return "denied";
  }
  // As above, an out-of-range value gets the strictest name.
  return "denied";
}

// Copies the texts into JSON strings in list order. An empty list becomes an empty array, not
// null, as with the scope keys of devices.
array texts(const std::vector<std::string_view>& list) {
  array out;
  for (auto t : list) out.emplace_back(t);
  return out;
}

template <class T>
value optional_value(const std::optional<T>& v) {
  // An absent value is written as null, so every row has the same keys: devices shows
  // idle_ttl_seconds as null, where clipboard shows 1800. Both branches are spelled as value to
  // give the conditional one type.
  return v ? value(*v) : value(nullptr);
}

}  // namespace

// Binary search for the first row not less than the name, then a check that it is the same name.
RiskClass tool_risk_class(std::string_view tool) {
  auto at = std::lower_bound(kReviewed.begin(), kReviewed.end(), tool,
                             [](const Reviewed& r, std::string_view t) { return r.tool < t; });
  // The end check must come first, since a name sorting after the last row has no row to read. The
  // equality check rejects near misses: get_window lands on get_window_state and comes back
  // unclassified.
  return at != kReviewed.end() && at->tool == tool ? at->risk : RiskClass::unclassified;
}

bool is_reviewed_tool(std::string_view tool) { return tool_risk_class(tool) != RiskClass::unclassified; }

// Class and enforcement are looked up independently. click is r1 and active because desktop_input
// lists it, while run_script is r1 but metadata_only because no active row names it. An unknown
// name gives unclassified and metadata_only, not an error.
ToolRiskProfile tool_risk_profile(std::string_view tool) {
  ToolRiskProfile p;
  p.risk_class = tool_risk_class(tool);
  p.operation_sensitive = p.risk_class == RiskClass::r2 || p.risk_class == RiskClass::r3;
  p.enforcement = adapter_covers_tool(tool) ? RiskEnforcement::active : RiskEnforcement::metadata_only;
  return p;
}

// Takes the text from the shared enum helper instead of a switch; the tests expect forms such as
// r1 and unclassified.
std::string_view risk_class_name(RiskClass risk) { return velmoran::json::enum_name(risk); }

std::string_view risk_enforcement_name(RiskEnforcement enforcement) {
  switch (enforcement) {
    case RiskEnforcement::active: return "active";
    case RiskEnforcement::metadata_only: return "metadata_only";
    case RiskEnforcement::not_exposed: return "not_exposed";
  }
  // An out-of-range value is reported as not exposed, so it never reads as active.
  return "not_exposed";
}

// The order of the checks is the rule. process_control, as bounded_or_unrestricted, passes the
// first two in standard mode and ends in deny; in bounded mode it gives manifest, and in
// unrestricted mode allow.
ModeEnforcement mode_enforcement(ProfileBehaviorClass profile, PermissionMode mode) {
  using M = ModeEnforcement;
  // Must precede the unrestricted check, or that mode would allow a denied class.
  if (profile == P::denied) return M::deny;
  if (mode == PermissionMode::unrestricted) return M::allow;
  // Must precede the bounded check, or a manifest could admit what only unrestricted mode may run.
  if (profile == P::unrestricted_only) return M::deny;
  if (mode == PermissionMode::bounded) return M::manifest;
  // Unrestricted and bounded have returned by now, so these are the answers for standard mode.
  switch (profile) {
    case P::routine: return M::allow;
    case P::grant_in_standard: return M::require_grant;
    // Takes in bounded_or_unrestricted, and would also deny a class added later until it gets a
    // case of its own.
    default: return M::deny;
  }
}

// A view of the static rows, so nothing is copied and the caller has nothing to free.
std::span<const ProtectedAdapter> capability_class_table() { return table(); }

const ProtectedAdapter* find_adapter(std::string_view id) {
  // A cheap rejection before the scan. The bounds are the shortest and longest ids in the table,
  // devices with 7 characters and browser_prepare.existing_profile with 32; a new row with an id
  // outside them would never be found unless they are widened.
  if (id.size() < 7 || id.size() > 32) return nullptr;
  for (const auto& row : table()) {
    // The pointer leads to the static row itself and stays valid for the life of the program.
    if (row.id == id) return &row;
  }
  return nullptr;
}

bool adapter_covers_tool(std::string_view tool) {
  // Every call asks: the names an active adapter's operations give (each in
  // full and up to each "[" note), sorted once.
  static const std::vector<std::string_view> covered = [] {
    std::vector<std::string_view> names;
    for (const auto& row : table()) {
      // Rows that are not exposed add no names, so microphone and camera count as not covered.
      if (row.state != RiskEnforcement::active) continue;
      for (auto op : row.operations) {
        names.push_back(op);
        // For page[action=get_text|query_dom] the full text is already in the list, and this adds
        // page. The note is not interpreted, so a tool protected for only some of its arguments
        // still counts as covered. The shortened names are views into the same literals and need
        // no storage.
        for (auto at = op.find('['); at != std::string_view::npos; at = op.find('[', at + 1)) {
          names.push_back(op.substr(0, at));
        }
      }
    }
    // binary_search needs sorted names, and unique removes only neighbouring duplicates, so the
    // sort has to come first. Repeats are normal: click comes from two rows, and page from two
    // different notes.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }();
  return std::binary_search(covered.begin(), covered.end(), tool);
}

// Builds a new JSON value on each call, one object per row, including the rows that are not
// exposed.
value enforcement_adapter_inventory() {
  array out;
  out.reserve(table().size());
  for (const auto& row : table()) {
    object by_mode, behavior;
    for (auto mode : kModes) {
      // effective returns the row's state whatever the mode, so the three enforcement entries are
      // equal. The difference between modes shows in the behavior entries below.
      by_mode[permission_mode_name(mode)] = risk_enforcement_name(row.effective(mode));
      behavior[permission_mode_name(mode)] = mode_enforcement_name(mode_enforcement(row.profile_behavior_class, mode));
    }
    value entry = object{
        {"absolute_ttl_seconds", optional_value(row.absolute_ttl_seconds)},
        {"authorization_requirement", row.authorization_requirement},
        {"authorization_source", row.authorization_source},
        {"behavior_by_mode", std::move(behavior)},
        {"enforcement_by_mode", std::move(by_mode)},
        {"grant_type", optional_value(row.grant_type)},
        {"id", row.id},
        {"idle_ttl_seconds", optional_value(row.idle_ttl_seconds)},
        {"operations", texts(row.operations)},
        {"profile_behavior_class", profile_name(row.profile_behavior_class)},
        {"refusal_code", optional_value(row.refusal_code)},
        {"resource_kind", row.resource_kind},
        {"revocation_triggers", texts(row.revocation_triggers)},
        {"risk_class", risk_class_name(row.risk_class)},
        {"scope_keys", texts(row.scope_keys)},
        {"state", risk_enforcement_name(row.state)},
    };
    // Boost.JSON objects keep insertion order, and the by-mode objects were filled in kModes
    // order, standard before bounded. Sorting gives the byte order the fixture test compares
    // against.
    velmoran::json::sort_keys(entry);
    out.push_back(std::move(entry));
  }
  return out;
}

// Selects by the state stored in the row, keeping table order. A state no row has, such as
// metadata_only, gives an empty list.
std::vector<std::string_view> adapters_with_enforcement(RiskEnforcement state) {
  std::vector<std::string_view> out;
  for (const auto& row : table()) {
    if (row.state == state) out.push_back(row.id);
  }
  return out;
}

// Differs from the function above in asking effective for the given mode. As effective returns the
// stored state, both give the same ids for now.
std::vector<std::string_view> adapters_with_effective_enforcement(PermissionMode mode, RiskEnforcement state) {
  std::vector<std::string_view> out;
  for (const auto& row : table()) {
    if (row.effective(mode) == state) out.push_back(row.id);
  }
  return out;
}

}  // namespace quv::authorization
