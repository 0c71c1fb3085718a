#include "driver/engine/classification.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "driver/policy/permission_policy.hpp"

namespace quv::engine {

using boost::json::value;

namespace {

struct RiskRow {
  std::string_view tool;
  RiskClass risk;
};

// Sorted by name for the lookup.
constexpr auto kRiskMap = [] {
  using R = RiskClass;
  auto rows = std::to_array<RiskRow>({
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
  std::sort(rows.begin(), rows.end(), [](const RiskRow& a, const RiskRow& b) { return a.tool < b.tool; });
  return rows;
}();

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

const value* member(const value& arguments, std::string_view key) {
  const auto* o = arguments.if_object();
  return o ? o->if_contains(key) : nullptr;
}

bool is_string(const value& arguments, std::string_view key, std::string_view text) {
  const auto* v = member(arguments, key);
  return v && v->is_string() && v->get_string() == text;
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

RiskClass tool_risk_class(std::string_view tool) {
  auto at = std::lower_bound(kRiskMap.begin(), kRiskMap.end(), tool,
                             [](const RiskRow& r, std::string_view t) { return r.tool < t; });
  return at != kRiskMap.end() && at->tool == tool ? at->risk : RiskClass::unclassified;
}

Classification classify_call(std::string_view requested, const value& args) {
  using R = RiskClass;
  const std::string_view tool = policy::policy_tool_name(requested);
  Classification out;
  out.risk = tool_risk_class(tool);
  auto add = [&](std::string_view cls) {
    if (!out.has(cls)) out.classes.push_back(cls);
  };
  if (tool == "zoom") {
    add("private_observation");
  } else if (tool == "page") {
    if (is_string(args, "action", "get_text") || is_string(args, "action", "query_dom")) {
      add("private_observation");
      out.risk = R::r2;
    } else {
      if (is_string(args, "action", "insert_text") || is_string(args, "action", "click_element") ||
          is_string(args, "action", "type_keystrokes") || is_string(args, "action", "execute_javascript") ||
          is_string(args, "action", "enable_javascript_apple_events")) {
        add("browser_unbounded_script");
      }
      out.risk = R::r3;
    }
  } else if (is_one_of(tool, {"list_apps", "verify_state", "list_windows", "debug_window_info", "get_browser_state",
                              "get_accessibility_tree"})) {
    add("private_observation");
  } else if (tool == "get_window_state" || tool == "get_desktop_state") {
    add("private_observation");
    const auto* out_file = member(args, "screenshot_out_file");
    const bool writes = out_file && out_file->is_string() && !out_file->get_string().empty();
    if (writes) add("file_transfer_and_output");
    out.risk = writes ? R::r3 : R::r2;
  } else if (tool == "browser_dialog") {
    if (is_string(args, "action", "inspect")) {
      add("private_observation");
      out.risk = R::r2;
    } else {
      if (is_string(args, "action", "accept") || is_string(args, "action", "dismiss")) {
        add("browser_consequential_action");
      }
      out.risk = R::r3;
    }
  } else if (tool == "browser_prepare") {
    if (string_at(args, "/strategy/kind", "existing_profile")) {
      add("browser_prepare.existing_profile");
      out.risk = R::r2;
    } else {
      if (string_at(args, "/profile/mode", "isolated_new") || string_at(args, "/profile/mode", "isolated_named")) {
        add("browser_prepare.isolated");
      }
      out.risk = R::r1;
    }
  } else if (tool == "start_recording") {
    add("private_observation");
    add("file_transfer_and_output");
  } else if (is_one_of(tool, {"stop_recording", "browser_download", "browser_set_input_files"})) {
    add("file_transfer_and_output");
  } else if (tool == "install_ffmpeg" || tool == "install_extension") {
    if (is_true(args, "confirm")) {
      add("file_transfer_and_output");
    } else {
      out.risk = R::r0;
    }
  } else if (tool == "replay_trajectory") {
    add("desktop_input");
    add("file_transfer_and_output");
  } else if (tool == "history_status" || tool == "history_query") {
    add("computer_history");
  } else if (is_one_of(tool, {"click", "double_click", "right_click", "drag", "scroll", "hotkey", "type_text",
                              "press_key", "set_value", "mouse_drag", "mouse_button_down", "mouse_button_up",
                              "parallel_mouse_drag"})) {
    add("desktop_input");
    add("os_security_prompt");
  } else if (is_one_of(tool, {"move_cursor", "bring_to_front", "set_window_frame"})) {
    add("desktop_input");
  } else if (tool == "invoke_menu") {
    add("os_security_prompt");
  } else if (tool == "kill_app") {
    add("process_control");
  } else if (tool == "set_config") {
    add("driver_configuration");
  } else if (tool == "clipboard_read") {
    add("clipboard");
  } else if (tool == "clipboard_write") {
    add("clipboard");
    const bool reads_file = is_string_member(args, "image_path") || is_string_member(args, "file_path");
    if (reads_file) add("file_transfer_and_output");
    out.risk = reads_file ? R::r3 : R::r1;
  } else if (tool == "check_permissions") {
    if (is_true(args, "prompt")) {
      add("os_permission_prompt");
    } else {
      out.risk = R::r0;
    }
  } else if (is_one_of(tool, {"browser_navigate", "browser_motion_policy", "browser_click", "browser_type",
                              "browser_select", "browser_pointer"})) {
    add("browser_bound_input");
  }
  return out;
}

}  // namespace quv::engine
