#pragma once

// set_config and get_config: the driver's settings as the running daemon
// uses them, changed at once and saved in config.json (all but the fast
// path, which lives until the daemon ends).

#include <memory>

#include "driver/cursor/overlay/registry.hpp"
#include "driver/engine/driver_config.hpp"
#include "driver/engine/tool.hpp"

namespace quv::config {

struct ConfigToolParts {
  std::shared_ptr<engine::CaptureSettingsCell> capture_settings;
  std::shared_ptr<cursor::overlay::CursorRegistry> cursors;
};

std::unique_ptr<engine::DriverTool> make_set_config_tool(ConfigToolParts parts);
std::unique_ptr<engine::DriverTool> make_get_config_tool(ConfigToolParts parts);

}  // namespace quv::config
