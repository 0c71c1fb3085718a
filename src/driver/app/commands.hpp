#pragma once

// The commands the program carries out itself: `serve` (the daemon), `mcp`
// (the stdio MCP server, through a daemon or in process) and `sessions`
// (the daemon's live sessions). Each returns the process's exit status.

#include "base/result.hpp"
#include "driver/cli/parser.hpp"
#include "driver/history/control.hpp"
#include "driver/pipe/records.hpp"

namespace quv::app {

int run_serve_command(const cli::CliCommand& command);
int run_mcp_command(const cli::CliCommand& command);
int sessions_command(const cli::CliCommand& command);
// The local history controls through the daemon's history_control.
int run_history_command(const cli::CliCommand& command);
// The running daemon's launch options, from its history_relaunch_state
// answer: an object, or an array of the seven values in field order.
velmoran::Result<history::DaemonLaunchState> read_launch_state(const boost::json::value& v);

// What `sessions` prints for the daemon's reply to sessions_list: a table
// (or the reply's result as sorted, indented JSON), or the failure and its
// status. A refusal's own exit code is kept only in 1 to 255.
struct CommandOutput {
  std::string out;
  std::string err;
  int status = 0;
};
CommandOutput sessions_output(const velmoran::Result<pipe::DaemonResponse>& reply, bool json);

// "no Quv Driver daemon listening on <socket>. ..." with how to start one.
std::string no_daemon_message(std::string_view socket);

}  // namespace quv::app
