#pragma once

// `connect`, `mcp-config` and `skills`: the coding agents' set-up, handed
// the words after the command as the user typed them.

#include <string>
#include <vector>

namespace quv::app {

int run_connect_command(const std::vector<std::string>& words, const std::string& program);
int run_mcp_config_command(const std::vector<std::string>& words);
int run_skills_command(const std::vector<std::string>& words);

}  // namespace quv::app
