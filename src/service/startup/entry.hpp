#pragma once

// The service program: one command word and exit, or serve until stopped.

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "service/startup/neighbours.hpp"
#include "service/storage/read_pool.hpp"

namespace velmoran::service::startup {

// `args` are the arguments after the program name; the result is the exit status.
int run_main(std::span<const std::string> args, Neighbours& neighbours);

// The read-only connections, one per thread of the blocking pool, so a read
// never waits for another; none, after a warning, when they cannot be
// opened, and reads then share the main connection.
std::unique_ptr<storage::ReadPool> open_readers(const std::filesystem::path& database);

// The part of --help that the service and the command-line tool share: the
// files, the VELMORAN_ settings, and the outside hosts called by default
// with how to switch each off.
std::string help_details();

// "Error: " and the message, then the causes under "Caused by:".
std::string error_report(const Error& error);

}  // namespace velmoran::service::startup
