#pragma once

// The service program: one command word and exit, or serve until stopped.

#include <span>
#include <string>

#include "service/startup/neighbours.hpp"

namespace velmoran::service::startup {


// `args` are the arguments after the program name; the result is the exit status.
int run_main(std::span<const std::string> args, Neighbours& neighbours);

// "Error: " and the message, then the causes under "Caused by:".
std::string error_report(const Error& error);

}  // namespace velmoran::service::startup
