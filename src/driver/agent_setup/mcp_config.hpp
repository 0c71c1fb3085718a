#pragma once

// `quv-driver mcp-config`: what to paste or run to register the driver with
// a coding agent by hand, then the skill pack for that agent.

#include <optional>
#include <string>

#include "driver/agent_setup/connect.hpp"
#include "driver/agent_setup/skill_pack.hpp"

namespace quv::agent_setup {

// The snippet for a client id (none or empty: the generic entry), or none
// for an id this command does not know. POSIX shells get single-quoted
// JSON without backslashes and a shell-quoted command.
std::optional<std::string> mcp_config_snippet(const std::optional<std::string>& client, const std::string& command,
                                              bool windows_shell = false);

CommandText print_mcp_config(const std::optional<std::string>& client, bool no_skills,
                             const std::optional<stdfs::path>& executable, const SkillEnv& env);

}  // namespace quv::agent_setup
