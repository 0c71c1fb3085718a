/*
 * Turns a tool name and its JSON arguments into a list of protected classes and a risk profile.
 * The name selects a rule from a table sorted at compile time; classes() and profile() then each
 * switch on that rule and use the same argument predicates, so a condition changed in one usually
 * has to change in the other. When a rule reads no argument, the constructor settles the result
 * once and classify() returns that stored copy; otherwise settle() runs per call. Malformed
 * arguments raise no error here: a value of the wrong type simply fails its predicate.
 */
#include "driver/authorization/classification.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace quv::authorization {

using boost::json::value;

// How a tool's classes and profile follow from its arguments.
enum class ToolClassifier::Rule : std::uint8_t {
  // The lookup's answer for a name outside the table. Such a tool gets no classes but keeps the
  // risk map's profile, as "run_script" does with r1.
  none,
  observation,  // private_observation
  page,
  window_or_desktop,  // private_observation, then file output
  browser_dialog,
  browser_prepare,
  start_recording,
  file_output,
  confirmed_install,
  replay,
  history,
  pointer_or_keyboard,  // desktop_input, os_security_prompt
  desktop_input,
  invoke_menu,
  process_control,
  driver_configuration,
  clipboard_read,
  clipboard_write,
  permission_prompt,
  browser_bound_input,
};

namespace {

using Rule = ToolClassifier::Rule;

struct ToolRule {
  std::string_view tool;
  Rule rule;
};

// Sorted by name for the lookup.
constexpr auto kRules = [] {
  using U = Rule;
  auto rows = std::to_array<ToolRule>({
      {"drag", U::pointer_or_keyboard}, {"click", U::pointer_or_keyboard}, {"scroll", U::pointer_or_keyboard},
      {"hotkey", U::pointer_or_keyboard}, {"type_text", U::pointer_or_keyboard},
      {"press_key", U::pointer_or_keyboard}, {"set_value", U::pointer_or_keyboard},
      {"mouse_drag", U::pointer_or_keyboard}, {"right_click", U::pointer_or_keyboard},
      {"move_cursor", U::desktop_input}, {"invoke_menu", U::invoke_menu}, {"double_click", U::pointer_or_keyboard},
      {"bring_to_front", U::desktop_input}, {"mouse_button_up", U::pointer_or_keyboard},
      {"type_text_chars", U::pointer_or_keyboard}, {"clipboard_write", U::clipboard_write},
      {"set_window_frame", U::desktop_input}, {"mouse_button_down", U::pointer_or_keyboard},
      {"parallel_mouse_drag", U::pointer_or_keyboard},
      {"zoom", U::observation}, {"list_apps", U::observation}, {"set_config", U::driver_configuration},
      {"list_windows", U::observation}, {"verify_state", U::observation}, {"browser_type", U::browser_bound_input},
      {"browser_click", U::browser_bound_input}, {"history_query", U::history},
      {"clipboard_read", U::clipboard_read}, {"browser_select", U::browser_bound_input},
      {"history_status", U::history}, {"start_recording", U::start_recording},
      {"browser_prepare", U::browser_prepare}, {"browser_pointer", U::browser_bound_input},
      {"browser_navigate", U::browser_bound_input}, {"debug_window_info", U::observation},
      {"check_permissions", U::permission_prompt}, {"get_browser_state", U::observation},
      {"browser_motion_policy", U::browser_bound_input}, {"get_accessibility_tree", U::observation},
      {"page", U::page}, {"kill_app", U::process_control}, {"stop_recording", U::file_output},
      {"install_ffmpeg", U::confirmed_install}, {"browser_dialog", U::browser_dialog},
      {"get_window_state", U::window_or_desktop}, {"browser_download", U::file_output},
      {"get_desktop_state", U::window_or_desktop}, {"replay_trajectory", U::replay},
      {"install_extension", U::confirmed_install}, {"browser_set_input_files", U::file_output},
  });
  // Rows above may stand in any order, but a name must appear once: equal names would sort in an
  // unspecified order and the lookup takes only the first.
  std::sort(rows.begin(), rows.end(), [](const ToolRule& a, const ToolRule& b) { return a.tool < b.tool; });
  return rows;
}();

// lower_bound gives the first row not less than the name, so equality must still be checked.
// "Click" sorts before every lower-case name, lands on "bring_to_front" and yields none; matching
// is exact and case-sensitive.
Rule rule_of(std::string_view tool) {
  auto at = std::lower_bound(kRules.begin(), kRules.end(), tool,
                             [](const ToolRule& r, std::string_view t) { return r.tool < t; });
  return at != kRules.end() && at->tool == tool ? at->rule : Rule::none;
}

// Null both for a missing key and for arguments that are not an object, so callers may pass null
// or an array.
const value* member(const value& arguments, std::string_view key) {
  const auto* o = arguments.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// An empty string counts as present.
bool is_string_member(const value& arguments, std::string_view key) {
  const auto* v = member(arguments, key);
  return v && v->is_string();
}

// Only a JSON boolean counts: the string "true" and the number 1 are both false.
bool is_true(const value& arguments, std::string_view key) {
  const auto* v = member(arguments, key);
  return v && v->is_bool() && v->get_bool();
}

// Follows a JSON pointer to a nested string. With the error_code overload a missing step gives
// null instead of throwing, so {"strategy":"x"} just fails to match "/strategy/kind".
bool string_at(const value& arguments, std::string_view pointer, std::string_view text) {
  if (!arguments.is_object()) return false;
  boost::system::error_code ec;
  const auto* v = arguments.find_pointer(pointer, ec);
  return v && v->is_string() && v->get_string() == text;
}

// A missing or non-string action matches nothing, which sends callers to their fallback branch.
bool action_is(const value& arguments, std::initializer_list<std::string_view> actions) {
  const auto* v = member(arguments, "action");
  return v && v->is_string() && std::find(actions.begin(), actions.end(), v->get_string()) != actions.end();
}

bool reads_page(const value& a) { return action_is(a, {"get_text", "query_dom"}); }
// An empty path means no file is written, so the call stays at r2.
bool writes_screenshot(const value& a) {
  const auto* v = member(a, "screenshot_out_file");
  return v && v->is_string() && !v->get_string().empty();
}
// Presence alone decides here, unlike the screenshot path: {"file_path":""} already brings the
// file class and r3.
bool clipboard_from_file(const value& a) { return is_string_member(a, "image_path") || is_string_member(a, "file_path"); }
bool existing_profile(const value& a) { return string_at(a, "/strategy/kind", "existing_profile"); }

// The rules whose classes or profile depend on the call's arguments.
bool reads_arguments(Rule rule) {
  // Must return true for every rule whose branch in classes() or profile() looks at the arguments.
  // A rule left out would be settled once from a null value, and its real arguments would then be
  // ignored by classify().
  switch (rule) {
    case Rule::page:
    case Rule::window_or_desktop:
    case Rule::browser_dialog:
    case Rule::browser_prepare:
    case Rule::confirmed_install:
    case Rule::clipboard_write:
    case Rule::permission_prompt: return true;
    default: return false;
  }
}

}  // namespace

// The null value is only a placeholder for rules that never look at it. settle() uses rule_ and
// named_, so both must be initialised before the body runs.
ToolClassifier::ToolClassifier(std::string_view tool) : rule_(rule_of(tool)), named_(tool_risk_profile(tool)) {
  if (!reads_arguments(rule_)) fixed_ = settle(value());
}

// The profile comes first because an unclassified one ends the work with an empty class list,
// whatever the rule would have added.
CallClassification ToolClassifier::settle(const value& arguments) const {
  CallClassification out;
  out.profile = profile(arguments);
  if (out.profile.risk_class == RiskClass::unclassified) return out;
  for (const auto* row : classes(arguments)) out.classes.push_back(row->id);
  return out;
}

bool CallClassification::has(std::string_view cls) const {
  return std::find(classes.begin(), classes.end(), cls) != classes.end();
}

std::string_view CallClassification::tier() const { return risk_class_name(profile.risk_class); }

// Builds a classifier for one call, repeating the name lookup. It asks classes() directly, so the
// unclassified check in settle() does not apply.
ProtectedClasses classify_protected_operation(std::string_view tool, const value& arguments) {
  return ToolClassifier(tool).classes(arguments);
}

CallRiskProfile call_risk_profile(std::string_view tool, const value& arguments) {
  return ToolClassifier(tool).profile(arguments);
}

ProtectedClasses ToolClassifier::classes(const value& args) const {
  ProtectedClasses out;
  // Skips an id that has no adapter row and a row already listed. A third distinct row would make
  // push_back throw, so a new rule may add two at most.
  auto add = [&](std::string_view id) {
    const ProtectedAdapter* row = find_adapter(id);
    if (row && std::find(out.begin(), out.end(), row) == out.end()) out.push_back(row);
  };
  switch (rule_) {
    case Rule::none: break;
    case Rule::observation: add("private_observation"); break;
    case Rule::page:
      if (reads_page(args)) {
        add("private_observation");
      } else if (action_is(args, {"insert_text", "click_element", "type_keystrokes", "execute_javascript",
                                  "enable_javascript_apple_events"})) {
        add("browser_unbounded_script");
      }
      break;
    case Rule::window_or_desktop:
      add("private_observation");
      if (writes_screenshot(args)) add("file_transfer_and_output");
      break;
    case Rule::browser_dialog:
      if (action_is(args, {"inspect"})) {
        add("private_observation");
      } else if (action_is(args, {"accept", "dismiss"})) {
        add("browser_consequential_action");
      }
      break;
    case Rule::browser_prepare:
      // An existing profile takes precedence: with strategy.kind "existing_profile" and
      // profile.mode "isolated_new" together, only the existing-profile class is added. A mode
      // outside the two names below, such as "isolated", adds none.
      if (existing_profile(args)) {
        add("browser_prepare.existing_profile");
      } else if (string_at(args, "/profile/mode", "isolated_new") || string_at(args, "/profile/mode", "isolated_named")) {
        add("browser_prepare.isolated");
      }
      break;
    case Rule::start_recording:
      add("private_observation");
      add("file_transfer_and_output");
      break;
    case Rule::file_output: add("file_transfer_and_output"); break;
    case Rule::confirmed_install:
      if (is_true(args, "confirm")) add("file_transfer_and_output");
      break;
    case Rule::replay:
      add("desktop_input");
      add("file_transfer_and_output");
      break;
    case Rule::history: add("computer_history"); break;
    case Rule::pointer_or_keyboard:
      add("desktop_input");
      add("os_security_prompt");
      break;
    case Rule::desktop_input: add("desktop_input"); break;
    case Rule::invoke_menu: add("os_security_prompt"); break;
    case Rule::process_control: add("process_control"); break;
    case Rule::driver_configuration: add("driver_configuration"); break;
    case Rule::clipboard_read: add("clipboard"); break;
    case Rule::clipboard_write:
      add("clipboard");
      if (clipboard_from_file(args)) add("file_transfer_and_output");
      break;
    case Rule::permission_prompt:
      if (is_true(args, "prompt")) add("os_permission_prompt");
      break;
    case Rule::browser_bound_input: add("browser_bound_input"); break;
  }
  return out;
}

// Works from the rule and arguments without consulting classes(), so a call may have a risk but no
// class: "page" with {} is r3 with an empty list.
CallRiskProfile ToolClassifier::profile(const value& args) const {
  using R = RiskClass;
  using E = RiskEnforcement;
  // Takes its parameters in the reverse of the struct's field order; keep that in mind when adding
  // a case.
  auto profile = [](bool sensitive, E enforcement, R risk) { return CallRiskProfile{risk, enforcement, sensitive}; };
  switch (rule_) {
    case Rule::observation:
    case Rule::history:
    case Rule::clipboard_read: return profile(true, E::active, R::r2);
    // Anything but a recognised read, including a missing action, falls to the higher risk.
    case Rule::page: return reads_page(args) ? profile(true, E::active, R::r2) : profile(true, E::metadata_only, R::r3);
    case Rule::browser_dialog:
      return profile(true, E::metadata_only, action_is(args, {"inspect"}) ? R::r2 : R::r3);
    case Rule::window_or_desktop: return profile(true, E::active, writes_screenshot(args) ? R::r3 : R::r2);
    case Rule::clipboard_write: return profile(true, E::active, clipboard_from_file(args) ? R::r3 : R::r1);
    case Rule::browser_prepare: return profile(true, E::active, existing_profile(args) ? R::r2 : R::r1);
    case Rule::start_recording:
    case Rule::file_output:
    case Rule::replay: return profile(true, E::active, R::r3);
    case Rule::confirmed_install:
      return is_true(args, "confirm") ? profile(true, E::active, R::r3) : profile(false, E::metadata_only, R::r0);
    case Rule::permission_prompt:
      return is_true(args, "prompt") ? profile(true, E::metadata_only, R::r2) : profile(false, E::metadata_only, R::r0);
    case Rule::pointer_or_keyboard:
    case Rule::desktop_input: {
      // Works on a copy so that only the enforcement changes; risk and sensitivity stay as the
      // risk map gives them.
      CallRiskProfile p = named_;
      p.enforcement = E::active;
      return p;
    }
    // Covers rules with no refinement of their own, such as process_control and invoke_menu, as
    // well as names outside the table.
    default: return named_;
  }
}

}  // namespace quv::authorization
