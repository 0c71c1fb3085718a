#pragma once

// The window actions: bring_to_front (the one tool that takes the
// foreground on purpose), set_window_frame (a verified move in the
// coordinates list_windows reports), invoke_menu (a menu command by its
// labels), set_value (a control's value by element token, read back) and
// the debug_window_info report.

#include <memory>

#include "driver/engine/tool.hpp"
#include "driver/input/delivery.hpp"

namespace quv::tools {

std::unique_ptr<engine::DriverTool> make_bring_to_front_tool(input::InputServices services);
std::unique_ptr<engine::DriverTool> make_set_window_frame_tool(input::InputServices services);
std::unique_ptr<engine::DriverTool> make_invoke_menu_tool(input::InputServices services);
std::unique_ptr<engine::DriverTool> make_set_value_tool(input::InputServices services);
std::unique_ptr<engine::DriverTool> make_debug_window_info_tool(input::InputServices services);

}  // namespace quv::tools
