#pragma once

// The command words that the service program and the command-line tool both
// take: `key ...` for the host's API keys, `recover` for a damaged
// service.db, and `login | logout | whoami` for its forge sign-in. They use
// the data folder alone. The key words and `recover` work on service.db:
// the service program runs them (startup/key_command.hpp,
// startup/recover_command.hpp) and the command-line tool hands them to it,
// so that it links no SQLite.

#include <span>
#include <string>

#include "base/result.hpp"

namespace velmoran::service::commands {

inline constexpr const char* kKeySummary = "key add <name> | key list | key revoke <name>";
inline constexpr const char* kRecoverWord = "recover";

// Names the descriptor on which the command-line tool, having started the
// desktop, waits for a byte that says its window is open; a desktop that
// ends first gives the tool its exit status.
inline constexpr const char* kDesktopOpenFd = "VELMORAN_DESKTOP_OPEN_FD";

// "commands: key add <name> | ... | whoami".
std::string commands_text();
// The commands one a line, each with what it is for, as --help lists them.
std::string command_lines();
// The part of --help that the service and the command-line tool share: the
// options, the files, the VELMORAN_ settings, and the outside hosts called
// by default with how to switch each off.
std::string help_details();

// Whether the words are one of the commands; whether the key command; and
// whether one that works on service.db (the key command or `recover`).
bool is_command(std::span<const std::string> words);
bool is_key_command(std::span<const std::string> words);
bool is_store_command(std::span<const std::string> words);

// Runs the sign-in command the words are, writing to stdout and stderr;
// other words but the key command's get the unknown-argument error.
Result<void> run_command(std::span<const std::string> words);

// "Error: " and the message, then the causes under "Caused by:".
std::string error_report(const Error& error);

}  // namespace velmoran::service::commands
