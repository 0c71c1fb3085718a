#pragma once

// `connect`, `mcp-config` and `skills`: the coding agents' set-up, handed
// the command's arguments as the user typed them, wherever they stood.

#include <string>
#include <vector>

namespace quv::app {

int run_connect_command(const std::vector<std::string>& words, const std::string& program);
int run_mcp_config_command(const std::vector<std::string>& words);
int run_skills_command(const std::string& sub, const std::vector<std::string>& rest);

}  // namespace quv::app
