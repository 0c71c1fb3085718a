#pragma once

// The agent-cursor tools: set_agent_cursor_enabled, set_agent_cursor_theme,
// set_agent_cursor_motion and get_agent_cursor_state, each over the cursor
// of the session its arguments name. Choices are kept in the cursor
// registry and told to the overlay; no tool waits for the overlay. Also the
// hand-off through which an action pins its session's cursor above the
// window it acts on.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "driver/cursor/overlay/commands.hpp"
#include "driver/cursor/overlay/registry.hpp"
#include "driver/engine/tool.hpp"

namespace quv::cursor::overlay {

using CommandPoster = std::function<bool(std::string key, OverlayCommand command)>;

std::unique_ptr<engine::DriverTool> make_set_agent_cursor_enabled_tool(std::shared_ptr<CursorRegistry> registry,
                                                                        CommandPoster post);
std::unique_ptr<engine::DriverTool> make_set_agent_cursor_theme_tool(std::shared_ptr<CursorRegistry> registry,
                                                                      CommandPoster post);
std::unique_ptr<engine::DriverTool> make_set_agent_cursor_motion_tool(CommandPoster post);
std::unique_ptr<engine::DriverTool> make_get_agent_cursor_state_tool(std::shared_ptr<CursorRegistry> registry);

// Keeps `label`'s cursor above `window` (a top-level client: the X11 ids
// the window tools give are those already). An empty label posts nothing.
void begin_overlay_action(std::string_view label, WindowHandle window, const CommandPoster& post);

// "phase" and "frame" of an action `elapsed` seconds in, at 30 frames a second.
std::pair<std::string_view, std::uint64_t> cursor_action_frame(CursorAction action, double elapsed);

}  // namespace quv::cursor::overlay
