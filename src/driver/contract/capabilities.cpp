#include "driver/contract/capabilities.hpp"

#include <algorithm>
#include <vector>

#include "driver/contract/typed_inputs.hpp"

namespace quv::contract {

namespace {

struct Row {
  std::string_view tool;
  std::vector<std::string_view> ids;
};

// Tools the contract does not publish.
const Row kRows[] = {
    {"zoom", {"screen.capture", "screen.capture.window", "screen.capture.region"}},
    {"page", {"page.action"}},
    {"probe", {"driver.probe"}},
    {"kill_app", {"app.kill"}},
    {"set_value", {"input.keyboard.type", "accessibility.element_tokens"}},
    {"list_apps", {"app.list"}},
    {"run_steps", {"input.batch"}},
    {"get_guide", {"driver.guide"}},
    {"mouse_drag", {"input.pointer.drag"}},
    {"parallel_mouse_drag", {"input.pointer.drag"}},
    {"launch_app", {"app.launch"}},
    {"get_config", {"system.config.read"}},
    {"set_config", {"system.config.write"}},
    {"run_script", {"input.script"}},
    {"right_click", {"input.pointer.click", "input.pointer.click.right", "accessibility.element_tokens"}},
    {"double_click",
     {"input.pointer.click", "input.pointer.click.left", "input.pointer.click.double", "accessibility.element_tokens"}},
    {"list_windows", {"window.list"}},
    {"agent_display", {"display.virtual"}},
    {"bring_to_front", {"window.activate"}},
    {"set_window_frame", {"window.frame.set"}},
    {"debug_window_info", {"window.debug_info"}},
    {"mouse_button_up", {"input.pointer.button"}},
    {"mouse_button_down", {"input.pointer.button"}},
    {"type_text_chars", {"input.keyboard.type", "accessibility.element_tokens"}},
    {"get_window_state",
     {"accessibility.window_state", "accessibility.tree", "accessibility.tree.structured", "accessibility.tree.bounded",
      "accessibility.element_tokens", "screen.capture", "screen.capture.window"}},
    {"get_accessibility_tree", {"accessibility.tree", "accessibility.tree.structured"}},
    {"parse_visual_regions", {"screen.perception.visual_regions"}},
    {"check_permissions",
     {"system.permissions.tcc", "system.permissions.tcc.accessibility", "system.permissions.tcc.screen_recording"}},
    {"check_for_update", {"driver.update_check"}},
    {"install_extension", {"extension.install"}},
    {"start_recording", {"recording.start"}},
    {"stop_recording", {"recording.stop"}},
    {"get_recording_state", {"recording.state"}},
    {"replay_trajectory", {"recording.replay"}},
    {"install_ffmpeg", {"recording.install_dependency"}},
    {"history_query", {"history.query"}},
    {"history_status", {"history.status"}},
    {"browser_prepare", {"browser.prepare"}},
    {"get_browser_state", {"browser.state"}},
    {"browser_navigate", {"browser.navigate"}},
    {"browser_motion_policy", {"browser.motion.policy"}},
    {"browser_click", {"browser.input.click"}},
    {"browser_type", {"browser.input.type"}},
    {"browser_select", {"browser.input.select"}},
    {"browser_pointer", {"browser.input.pointer"}},
    {"browser_set_input_files", {"browser.input.files"}},
    {"browser_dialog", {"browser.dialog"}},
    {"browser_download", {"browser.download"}},
    {"set_agent_cursor_enabled", {"agent_cursor.set_enabled"}},
    {"set_agent_cursor_motion", {"agent_cursor.set_motion"}},
    {"set_agent_cursor_theme", {"agent_cursor.set_theme"}},
    {"get_agent_cursor_state", {"agent_cursor.state"}},
};

const Row* built_in_row(std::string_view tool) {
  for (const auto& row : kRows) {
    if (row.tool == tool) return &row;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> capability_for_tool(std::string_view tool) {
  if (const auto* entry = find_published_contract(tool)) return entry->capability_ids;
  if (const Row* row = built_in_row(tool)) return {row->ids.begin(), row->ids.end()};
  return {};
}

bool any_capability(std::string_view tool, bool (*test)(std::string_view id)) {
  if (const auto* entry = find_published_contract(tool)) return std::ranges::any_of(entry->capability_ids, test);
  if (const Row* row = built_in_row(tool)) return std::ranges::any_of(row->ids, test);
  return false;
}

}  // namespace quv::contract
