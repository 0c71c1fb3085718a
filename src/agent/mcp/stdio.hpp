#pragma once

// The stdio transport: an MCP server as a child process of the service, one
// JSON text per line on its standard input and output, the tail of its
// standard error kept to explain its end. The child runs in a process group
// of its own, from an argument vector (never a shell line), and is ended,
// with its whole group when asked, when the transport closes or goes.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/mcp/client.hpp"
#include "agent/mcp/error.hpp"

namespace velmoran::agent::mcp {

struct StdioLaunch {
  std::string command;  // a path, or a name looked up on PATH
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // set on top of the service's own
  std::filesystem::path working_directory;
  bool kill_tree = true;  // kills reach the child's whole process group
};

// Starts the server (on the blocking pool) and its two reader tasks.
boost::asio::awaitable<McpResult<Connection>> spawn_stdio_server(const Runtime& runtime, StdioLaunch launch);

}  // namespace velmoran::agent::mcp
