#pragma once

// get_guide: the sections of the bundled skill documents for one topic, or
// the topic list; read-only and stateless.

#include <memory>

#include "driver/engine/tool.hpp"
#include "driver/skills/platform.hpp"

namespace quv::mcp {

std::unique_ptr<engine::DriverTool> make_get_guide_tool(
    const skills::SkillPlatform& platform = skills::this_skill_platform());

}  // namespace quv::mcp
