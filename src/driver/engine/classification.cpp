#include "driver/engine/classification.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "driver/authorization/risk.hpp"
#include "driver/policy/permission_policy.hpp"

namespace quv::engine {

using boost::json::value;

namespace {

// How a tool's classes follow from its arguments.
enum class Rule : std::uint8_t {
  none,
  observation,           // private_observation
  page,
  window_or_desktop,     // private_observation, output files
  browser_dialog,
  browser_prepare,
  start_recording,
  file_output,
  confirmed_install,
  replay,
  history,
  pointer_or_keyboard,   // desktop_input, os_security_prompt
  desktop_input,
  invoke_menu,
  process_control,
  driver_configuration,
  clipboard_read,
  clipboard_write,
  permission_prompt,
  browser_bound_input,
};

struct ToolRule {
  std::string_view tool;
  Rule rule;
};

// The tools whose classes follow from a rule; sorted by name for the lookup.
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
  std::sort(rows.begin(), rows.end(), [](const ToolRule& a, const ToolRule& b) { return a.tool < b.tool; });
  return rows;
}();

Rule rule_of(std::string_view tool) {
  auto at = std::lower_bound(kRules.begin(), kRules.end(), tool,
                             [](const ToolRule& r, std::string_view t) { return r.tool < t; });
  return at != kRules.end() && at->tool == tool ? at->rule : Rule::none;
}

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

const value* member(const value& arguments, std::string_view key) {
  const auto* o = arguments.if_object();
  return o ? o->if_contains(key) : nullptr;
}

bool is_string_member(const value& arguments, std::string_view key) {
  const auto* v = member(arguments, key);
  return v && v->is_string();
}

bool is_true(const value& arguments, std::string_view key) {
  const auto* v = member(arguments, key);
  return v && v->is_bool() && v->get_bool();
}

bool string_at(const value& arguments, std::string_view pointer, std::string_view text) {
  boost::system::error_code ec;
  const auto* v = arguments.find_pointer(pointer, ec);
  return v && v->is_string() && v->get_string() == text;
}

}  // namespace

bool Classification::has(std::string_view cls) const {
  return std::find(classes.begin(), classes.end(), cls) != classes.end();
}

std::string_view Classification::tier() const {
  static constexpr std::array<std::string_view, 6> kNames = {"r0", "r1", "r2", "r3", "r4", "unclassified"};
  return kNames[static_cast<std::size_t>(risk)];
}

Classification classify_call(std::string_view requested, const value& args) {
  using R = RiskClass;
  Classification out;
  const std::string_view tool = policy::policy_tool_name(requested);
  out.risk = authorization::tool_risk_class(tool);
  if (out.risk == R::unclassified) return out;
  auto add = [&](std::string_view cls) { out.classes.push_back(cls); };
  auto action_is = [&](std::initializer_list<std::string_view> actions) {
    const auto* v = member(args, "action");
    return v && v->is_string() && is_one_of(v->get_string(), actions);
  };
  switch (rule_of(tool)) {
    case Rule::none: break;
    case Rule::observation: add("private_observation"); break;
    case Rule::page:
      if (action_is({"get_text", "query_dom"})) {
        add("private_observation");
        out.risk = R::r2;
        break;
      }
      if (action_is({"insert_text", "click_element", "type_keystrokes", "execute_javascript",
                     "enable_javascript_apple_events"})) {
        add("browser_unbounded_script");
      }
      break;
    case Rule::window_or_desktop: {
      add("private_observation");
      const auto* out_file = member(args, "screenshot_out_file");
      const bool writes = out_file && out_file->is_string() && !out_file->get_string().empty();
      if (writes) add("file_transfer_and_output");
      out.risk = writes ? R::r3 : R::r2;
      break;
    }
    case Rule::browser_dialog:
      if (action_is({"inspect"})) {
        add("private_observation");
        out.risk = R::r2;
      } else if (action_is({"accept", "dismiss"})) {
        add("browser_consequential_action");
      }
      break;
    case Rule::browser_prepare:
      if (string_at(args, "/strategy/kind", "existing_profile")) {
        add("browser_prepare.existing_profile");
        break;
      }
      if (string_at(args, "/profile/mode", "isolated_new") || string_at(args, "/profile/mode", "isolated_named")) {
        add("browser_prepare.isolated");
      }
      out.risk = R::r1;
      break;
    case Rule::start_recording:
      add("private_observation");
      add("file_transfer_and_output");
      break;
    case Rule::file_output: add("file_transfer_and_output"); break;
    case Rule::confirmed_install:
      if (is_true(args, "confirm")) {
        add("file_transfer_and_output");
      } else {
        out.risk = R::r0;
      }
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
    case Rule::clipboard_write: {
      add("clipboard");
      const bool reads_file = is_string_member(args, "image_path") || is_string_member(args, "file_path");
      if (reads_file) add("file_transfer_and_output");
      out.risk = reads_file ? R::r3 : R::r1;
      break;
    }
    case Rule::permission_prompt:
      if (is_true(args, "prompt")) {
        add("os_permission_prompt");
      } else {
        out.risk = R::r0;
      }
      break;
    case Rule::browser_bound_input: add("browser_bound_input"); break;
  }
  return out;
}

}  // namespace quv::engine
