#pragma once

// The replay_trajectory tool: calls the tool of every turn folder of a
// recording again, in lexical order, through the pipeline in the caller's
// session, and reports which calls succeeded.

#include <memory>

#include "driver/engine/registry_slot.hpp"
#include "driver/engine/tool.hpp"

namespace quv::script {

const engine::ToolDescriptor& replay_trajectory_descriptor();

std::unique_ptr<engine::DriverTool> make_replay_trajectory_tool(std::shared_ptr<engine::ToolRegistrySlot> slot);

}  // namespace quv::script
