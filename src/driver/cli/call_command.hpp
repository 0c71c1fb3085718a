#pragma once

// `quv-driver call`: one tool through the per-user daemon, its result on
// standard output; and the one-shot call other commands make for their own
// use, and the check that the daemon is of this build.

#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "base/result.hpp"
#include "driver/cli/parser.hpp"
#include "driver/pipe/records.hpp"

namespace quv::cli {

// Why the daemon on the socket cannot serve this build, or none.
std::optional<std::string> check_daemon_compatibility(const std::string& socket);

int run_call_command(const CliCommand& command);

// What `call` prints for a tool result, and whether the result is an error.
struct PrintedResult {
  std::optional<std::string> out;  // without its final line feed; none: nothing printed
  std::string err;  // screenshot failures
  bool is_error = false;
};
PrintedResult print_call_result(const boost::json::value& result, const CliCommand& command);

// One call on a connection of its own; the result (null when the daemon
// gave none), or the sentence that says why it did not work, a refusal
// included.
velmoran::Result<boost::json::value> call_tool_once(const std::string& socket, const std::string& tool,
                                                    boost::json::value arguments);
// What the daemon's answer to such a call comes to.
velmoran::Result<boost::json::value> tool_call_outcome(velmoran::Result<pipe::DaemonResponse> reply);

// The text of an error result ("set_config failed" without one), else none.
std::optional<std::string> tool_error_text(const boost::json::value& result);
// An error result's text on standard error and the exit status 1; 0 for
// any other result.
int exit_on_tool_error(const boost::json::value& result);

}  // namespace quv::cli
