#pragma once

// The hand-written command line: the process's arguments become one
// command record, or the exit that answers them (a refusal, help, the
// version). Pure: what to print, the environment to set and the exit come
// back to the caller.

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "driver/cli/options.hpp"

namespace quv::cli {

enum class Command : std::uint8_t {
  mcp, list_tools, describe, call, connect, mcp_config, serve, stop, revoke, status, sessions, recording,
  history, dump_docs, update, check_update, channel, doctor, diagnose, test, permissions, permissions_vnc,
  config, telemetry, autostart, kwin_capture, manifest, skills, extension, perception, cursor_theme,
};

// The command and every value its handler reads; a field a command does
// not take stays empty.
struct CliCommand {
  Command command = Command::mcp;
  std::string word;  // the command word as typed ("mcp" for none), the tool for a call
  std::vector<std::string> grants;
  std::optional<std::string> socket;
  bool direct = false;
  std::optional<std::string> pid_file;
  std::optional<std::string> permission_mode;
  std::optional<std::string> capability_manifest;
  bool dangerously_bypass_approvals = false;
  bool approve_capability_manifest = false;
  bool no_permissions_gate = false;
  bool no_automation_prompts = false;
  bool experimental_history = false;
  std::string tool;
  std::optional<boost::json::value> arguments;
  std::optional<std::uint32_t> expected_pid;
  // A call's --text and --screenshot-out-file; revoke's --session and --all.
  bool text = false;
  std::optional<std::string> screenshot_out_file;
  std::optional<std::string> session;
  bool all = false;
  bool json = false;
  bool yes = false;  // history's --yes
  std::string action;
  // History's further words; for connect, mcp-config, skills and recording
  // every argument but the command word (and the sub-word of skills and
  // recording), in order.
  std::vector<std::string> rest;
};

// What ends the process instead: the exit status and the text for each stream.
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

struct ParseInput {
  Args args;  // after the program path
  bool stdin_is_terminal = false;
  // Standard input as one JSON value (none when it is a terminal or unreadable).
  std::function<std::optional<boost::json::value>()> read_stdin_json;
};

struct Parsed {
  std::variant<CliCommand, Exit> outcome;
  // Variables to set before the command runs (--embedded, --host-bundle-id,
  // --parent-liveness-stdio).
  std::vector<std::pair<std::string, std::string>> environment;
};

Parsed parse_command(const ParseInput& input);

}  // namespace quv::cli
