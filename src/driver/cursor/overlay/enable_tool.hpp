#pragma once

// set_agent_cursor_enabled: shows or hides one session's agent cursor. The
// choice is kept in the cursor registry and told to the overlay; the tool
// does not wait for the overlay.

#include <functional>
#include <memory>
#include <string>

#include "driver/cursor/overlay/commands.hpp"
#include "driver/cursor/overlay/registry.hpp"
#include "driver/engine/tool.hpp"

namespace quv::cursor::overlay {

using CommandPoster = std::function<bool(std::string key, OverlayCommand command)>;

std::unique_ptr<engine::DriverTool> make_set_agent_cursor_enabled_tool(std::shared_ptr<CursorRegistry> registry,
                                                                        CommandPoster post);

}  // namespace quv::cursor::overlay
