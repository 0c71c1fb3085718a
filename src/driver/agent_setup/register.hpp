#pragma once

// Registering an MCP server with one agent: its entry written in the
// agent's own shape (or by the agent's program), the file backed up once,
// and the ledger kept.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/agent_setup/config_edit.hpp"
#include "driver/agent_setup/context.hpp"
#include "driver/agent_setup/registry.hpp"

namespace quv::agent_setup {

struct McpServerSpec {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

enum class SetupStatus : std::uint8_t { added = 0, replaced = 1, confirmed = 2, unsupported = 4, failed = 5 };

struct SetupOutcome {
  std::vector<std::string> agents;
  std::string name;
  stdfs::path path;
  std::string message;
  std::optional<stdfs::path> backup;
  std::uint8_t kind = 1;
  SetupStatus status = SetupStatus::confirmed;
};

Entry build_server_entry(const AgentSpec& spec, const McpServerSpec& server);
std::string entry_json_text(const Entry& entry);

struct CommandAndArgs {
  std::string command;
  std::vector<std::string> args;
};
std::optional<CommandAndArgs> entry_command_and_args(EntryDialect dialect, const boost::json::value& value);
bool is_own_server_command(std::string_view command, bool local_flavour);

SetupResult<std::vector<SetupOutcome>> connect_agents(const SetupContext& context, std::string_view agent,
                                                      const McpServerSpec& server);

}  // namespace quv::agent_setup
