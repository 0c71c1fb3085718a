#pragma once

// How a command line starts, in both of the driver's programs: the small
// launcher `quv-driver`, which runs the daemon's clients itself, and the
// full program beside it, which it hands every other command line to. Its
// libraries (X11, GLib, cairo, libsecret, Wayland, the picture codecs) cost
// a start several times what a call to the daemon does.

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <variant>

#include "driver/cli/options.hpp"
#include "driver/cli/parser.hpp"
#include "driver/telemetry/delivery.hpp"

namespace quv::cli {

// The log filter from QUV_LOG over "warn", coloured on a terminal unless
// NO_COLOR is set; exits when a logger is installed already.
void install_logging();

// For a command that prints (help and version flags, any first word but
// `serve` and `mcp`): a reader gone from standard output or error ends the
// process at once with status 141, as a shell reports a broken pipe. The
// daemon and the MCP server, bare invocation included, keep their own
// handling of a closed stream.
void exit_on_broken_pipe(const Args& args);

// Standard input as one JSON value: a byte-order mark and surrounding white
// space allowed; none when unreadable or no JSON.
std::optional<boost::json::value> read_stdin_json();

// What the completion event of a wrapped command line needs, from its words.
telemetry::CliCompletion cli_completion(const std::string& command, const Args& args);

// The command line parsed, with the environment it names set and, outside
// the wrapper's child, the lifecycle worker started; or the exit status once
// what the parser answered is printed.
std::variant<int, CliCommand> read_command_line(const Args& args);

// Whether the launcher runs this command line itself: a help or version
// flag first, or a call (a tool's word), `cursor`, `status`, `stop` or
// `revoke` as the first word. Anything else, hidden entries included, is the
// full program's.
bool runs_in_launcher(const Args& args);

// Becomes the full program beside this one with the same arguments
// (argv[0] too); returns only when it cannot start, with the exit status
// after saying so.
int hand_off(char** argv);

}  // namespace quv::cli
