#pragma once

// The catalogue methods of the MCP surface (ping, server/discover and the
// skill pack's skills/list, skills/get, resources/list, resources/read) and
// the instructions text. Pure functions of the embedded documents, the
// platform and whether run_script is offered; every front end answers them
// the same way.

#include <optional>
#include <string>

#include "driver/mcp/wire.hpp"
#include "driver/skills/platform.hpp"

namespace quv::mcp {

// The fifteen lines, joined by line feeds; line 6 ends with the run_script
// sentence only while run_script is offered.
std::string instructions_text(const skills::SkillPlatform& platform, bool run_script_offered);

// The answer to one of the six catalogue methods, undecorated; none for any
// other method, which the dispatcher answers itself. Refusals are -32602.
std::optional<Response> list_skill_resources(const Request& request);

}  // namespace quv::mcp
