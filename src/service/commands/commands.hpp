#pragma once

// The command words that the service program and the command-line tool both
// take: `key ...` for the host's API keys and `login | logout | whoami` for
// its forge sign-in. They use the data folder alone.

#include <span>
#include <string>

#include "base/result.hpp"

namespace velmoran::service::commands {

// "commands: key add <name> | ... | whoami".
std::string commands_text();
// The commands one a line, each with what it is for, as --help lists them.
std::string command_lines();
// The part of --help that the service and the command-line tool share: the
// options, the files, the VELMORAN_ settings, and the outside hosts called
// by default with how to switch each off.
std::string help_details();

// Whether the words are one of the commands.
bool is_command(std::span<const std::string> words);

// Runs the command the words are; it writes to stdout and stderr.
Result<void> run_command(std::span<const std::string> words);

// "Error: " and the message, then the causes under "Caused by:".
std::string error_report(const Error& error);

}  // namespace velmoran::service::commands
