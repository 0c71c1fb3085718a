#include "driver/contract/catalogue.hpp"

#include <algorithm>
#include <array>

#include "driver/contract/action_result.hpp"
#include "driver/contract/clipboard_outputs.hpp"
#include "driver/contract/cursor_outputs.hpp"
#include "driver/contract/screen_outputs.hpp"
#include "driver/contract/session_outputs.hpp"
#include "driver/contract/verification.hpp"
#include "driver/contract/visual.hpp"
#include "driver/contract/visual_checks.hpp"
#include "driver/contract/windows.hpp"

namespace quv::contract {

const std::vector<ContractToolEntry>& contract_tool_catalogue() {
  static const std::vector<ContractToolEntry> entries = [] {
    std::vector<ContractToolEntry> e;
    auto add = [&](std::string_view name, boost::json::value (*schema)(), OutputCheck check) {
      e.push_back({name, schema(), check});
    };
    add("start_session", &start_session_output_schema, &check_start_session_output);
    add("get_session", &get_session_output_schema, &check_get_session_output);
    add("list_sessions", &list_sessions_output_schema, &check_list_sessions_output);
    add("end_session", &end_session_output_schema, &check_end_session_output);
    add("get_agent_cursor_state", &get_agent_cursor_state_output_schema,
        &check_get_agent_cursor_state_output);
    add("set_agent_cursor_theme", &set_agent_cursor_theme_output_schema,
        &check_set_agent_cursor_theme_output);
    add("set_agent_cursor_motion", &set_agent_cursor_motion_output_schema,
        &check_set_agent_cursor_motion_output);
    add("set_agent_cursor_enabled", &set_agent_cursor_enabled_output_schema,
        &check_set_agent_cursor_enabled_output);
    add("get_desktop_state", &desktop_state_output_schema, &check_desktop_state_output);
    add("get_screen_size", &screen_size_output_schema, &check_screen_size_output);
    add("get_cursor_position", &cursor_position_output_schema, &check_cursor_position_output);
    add("clipboard_read", &clipboard_read_output_schema, &check_clipboard_read_output);
    add("clipboard_write", &clipboard_write_output_schema, &check_clipboard_write_output);
    add("verify_state", &verify_state_output_schema, &check_verify_state_output);
    add("parse_visual_regions", [] { return parse_visual_regions_output_schema(); },
        &validate_parse_visual_regions_output);
    add("get_window_state", [] { return window_state_output_schema(); },
        &validate_window_state_output);
    add("list_windows", &list_windows_output_schema, &validate_list_windows_output);
    add("list_apps", &list_apps_output_schema, &validate_list_apps_output);
    std::sort(e.begin(), e.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return e;
  }();
  return entries;
}

const ContractToolEntry* find_contract_tool(std::string_view name) {
  for (const auto& e : contract_tool_catalogue()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

bool returns_action_result(std::string_view tool) {
  static constexpr std::array<std::string_view, 20> kActionTools = {
      "drag",          "click",          "scroll",          "hotkey",           "type_text",
      "press_key",     "set_value",      "mouse_drag",      "right_click",      "move_cursor",
      "invoke_menu",   "double_click",   "browser_type",    "browser_click",    "mouse_button_up",
      "type_text_chars", "browser_pointer", "set_window_frame", "mouse_button_down",
      "parallel_mouse_drag"};
  return std::find(kActionTools.begin(), kActionTools.end(), tool) != kActionTools.end();
}

namespace {

const boost::json::value& shared_action_result_schema() {
  static const boost::json::value schema = action_result_output_schema();
  return schema;
}

boost::json::object requires_member(std::string_view name) { return {{"required", {name}}}; }

}  // namespace

std::optional<boost::json::value> tool_output_schema(std::string_view tool) {
  const boost::json::value* base = nullptr;
  if (returns_action_result(tool)) {
    base = &shared_action_result_schema();
  } else if (const auto* entry = find_contract_tool(tool); entry && entry->output_schema) {
    base = &*entry->output_schema;
  }
  if (!base) return std::nullopt;
  boost::json::object envelope{
      {"type", "object"},
      {"additionalProperties", true},
      {"anyOf", {requires_member("refusal"), requires_member("status"), requires_member("code")}}};
  return boost::json::object{{"type", "object"}, {"anyOf", {*base, std::move(envelope)}}};
}

}  // namespace quv::contract
