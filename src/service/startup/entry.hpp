#pragma once

// The service program: one command word and exit, or serve until stopped.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "service/startup/neighbours.hpp"
#include "service/storage/entries.hpp"

namespace velmoran::service::startup {

// `args` are the arguments after the program name; the result is the exit status.
int run_main(std::span<const std::string> args, Neighbours& neighbours);

// The read-only connection for search; none, after a warning, when it
// cannot be opened, and searches then share the main connection.
std::optional<storage::SearchConnection> open_search(const std::filesystem::path& database);

// "Error: " and the message, then the causes under "Caused by:".
std::string error_report(const Error& error);

}  // namespace velmoran::service::startup
