#pragma once

// Running a coding agent's own program: to ask its version, or to have it
// add or remove an MCP server.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "driver/agent_setup/context.hpp"
#include "driver/agent_setup/setup_error.hpp"

namespace quv::agent_setup {

struct Ran {
  int exit_code = 0;
  std::string output;
  std::string error;
  bool timed_out = false;
};
// Starts argv (stdin empty, both outputs captured; with `stdout_only` the
// error stream goes to /dev/null) with `env` as its whole environment, or
// ours when none; retries a start that finds the file busy being written.
// A run still going after `limit` (unless proc::kNoLimit) has its whole
// process group killed.
velmoran::Result<Ran> run_with_limit(const std::vector<std::string>& argv, const std::optional<EnvMap>& env,
                                     std::chrono::milliseconds limit, bool stdout_only = false);

// The native program a Windows npm launcher (.cmd, .bat) forwards to, when
// one of its lines is `"%~dp0\<path>.exe" %*` and that file exists; else
// the launcher itself.
stdfs::path resolve_launcher(const stdfs::path& program);

// Runs the program with the arguments to its end, however long it takes; a
// non-zero exit is
// "internal: `<program> <first argument>` failed: <stderr, 300 characters>".
SetupResult<void> run_agent_program(const stdfs::path& program, const std::vector<std::string>& arguments);

}  // namespace quv::agent_setup
