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

// Whether the words are one of the commands.
bool is_command(std::span<const std::string> words);

// Runs the command the words are; it writes to stdout and stderr.
Result<void> run_command(std::span<const std::string> words);

// "Error: " and the message, then the causes under "Caused by:".
std::string error_report(const Error& error);

}  // namespace velmoran::service::commands
