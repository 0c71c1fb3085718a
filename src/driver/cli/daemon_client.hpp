#pragma once

// The command line's clients of a running per-user daemon: the `status`,
// `stop` and `revoke` commands, and the check the other clients make first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/cli/parser.hpp"
#include "driver/pipe/client.hpp"

namespace quv::cli {

// The report of a probe that found no answering daemon, on standard error.
void report_daemon_unavailable(const std::string& socket, const pipe::DaemonProbe& probe);

int run_status(const CliCommand& command);
// `stop`: the daemon on `socket`, whichever process it is, or only the one
// whose pid is `expected_pid`.
int run_stop(const std::string& socket);
int run_stop_expected_pid(const std::string& socket, std::uint32_t expected_pid);
int run_revoke(const CliCommand& command);

// The whole text on standard error or standard output, flushed.
void print_err(std::string_view text);
void print_out(std::string_view text);

// None when a daemon answers on the socket and is of this build; else the
// exit status, after `not_running` with the start hint on its next line, or
// the incompatibility.
std::optional<int> require_daemon(const std::string& socket, const std::string& not_running);

// The socket a command names, else the default one.
std::string command_socket(const CliCommand& command);

}  // namespace quv::cli
