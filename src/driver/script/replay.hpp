#pragma once

// The replay_trajectory tool: calls the tool of every turn folder of a
// recording again, in lexical order, through the pipeline in the caller's
// session, and reports which calls succeeded.

#include <filesystem>
#include <memory>
#include <string_view>

#include "driver/engine/registry_slot.hpp"
#include "driver/engine/tool.hpp"

namespace quv::script {

const engine::ToolDescriptor& replay_trajectory_descriptor();

// "~/" followed by the rest is the rest under `home`, when there is one;
// anything else is the path as written.
std::filesystem::path resolve_trajectory_dir(std::string_view dir, const char* home);

std::unique_ptr<engine::DriverTool> make_replay_trajectory_tool(std::shared_ptr<engine::ToolRegistrySlot> slot);

}  // namespace quv::script
