#pragma once

// `quv-driver connect`: registers this driver's MCP server with Claude Code,
// Codex, Cursor and Factory Droid when they are installed, and links the
// skill pack for the agents that use it.

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "driver/agent_setup/context.hpp"

namespace quv::agent_setup {

struct CommandText {
  std::string out;
  std::string err;
  int status = 0;
};

struct ConnectRequest {
  std::vector<std::string> clients;
  boost::json::value catalogue;  // {"tools": [descriptors]}
  bool dry_run = false;
  bool replace = false;
  bool json = false;
};

// The command's words after `connect`, as the user gave them.
ConnectRequest parse_connect_words(const std::vector<std::string>& words);

// `program` is argv[0]; `executable` the running program's own path.
CommandText run_connect(const ConnectRequest& request, const EnvMap& env, const std::string& program,
                        const std::optional<stdfs::path>& executable, bool local_product);

// `merge_mcp_json` of Cursor and Factory Droid: the whole new text, none
// when the file has the entry already, or the refusal.
velmoran::Result<std::optional<std::string>> merge_mcp_json(const std::optional<std::string>& text,
                                                             const std::string& driver_command);

}  // namespace quv::agent_setup
