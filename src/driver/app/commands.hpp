#pragma once

// The commands the program carries out itself: `serve` (the daemon) and
// `mcp` (the stdio MCP server, through a daemon or in process). Each
// returns the process's exit status.

#include "driver/app/parser.hpp"

namespace quv::app {

int run_serve_command(const CliCommand& command);
int run_mcp_command(const CliCommand& command);

// "no Quv Driver daemon listening on <socket>. ..." with how to start one.
std::string no_daemon_message(std::string_view socket);

}  // namespace quv::app
