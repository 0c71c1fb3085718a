#pragma once

// The system prompt of one model request: a fixed opening paragraph, then
// tagged sections built from the request's tools and the project context.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prompt/project_context.hpp"
#include "agent/tools/tool.hpp"

namespace velmoran::agent::prompt {

// An MCP server that the model reaches only from codemode scripts.
struct CodemodeServer {
  std::string name;
  std::optional<std::string> description;
};

inline constexpr std::string_view kOpening =
    "You are a coding agent running in Velmoran, a desktop app for working with coding agents. You work on the "
    "user's machine, in their project: inspect files, run commands and change code to do what they ask.";

std::string build_system_prompt(const ProjectContext& project, const std::vector<tools::ToolDefinition>& tools,
                                const std::vector<CodemodeServer>& codemode_servers);

}  // namespace velmoran::agent::prompt
