#pragma once

// The whole display's reads: `get_desktop_state` (the primary monitor as one
// PNG, the driver's overlay kept out, published for later desktop-scope
// actions), `get_screen_size` and `get_cursor_position`.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

#include "driver/desktop/port.hpp"
#include "driver/engine/tool.hpp"
#include "driver/snapshots/captures.hpp"

namespace quv::tools {

struct ScreenParts {
  // The desktop, connected on first use.
  std::function<std::shared_ptr<desktop::DesktopPort>()> port;
  boost::asio::any_io_executor blocking;
  std::shared_ptr<snapshots::RetainedCaptureRegistry> captures;  // none: captures are not published
};

std::unique_ptr<engine::DriverTool> make_get_desktop_state_tool(ScreenParts parts);
std::unique_ptr<engine::DriverTool> make_get_screen_size_tool(ScreenParts parts);
std::unique_ptr<engine::DriverTool> make_get_cursor_position_tool(ScreenParts parts);

}  // namespace quv::tools
