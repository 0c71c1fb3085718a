#pragma once

// The manifest: a short, stable description of the command line for other
// programs (each top-level command, the kind of each argument, how to start
// the MCP server). A literal of its own with its own shorter texts, not
// derived from the command documentation.

#include <boost/json/value.hpp>

#include <string>

namespace quv::app {

boost::json::value build_cli_manifest();

// This program's file as the kernel links it, or "quv-driver" when that
// path cannot be read or is not valid UTF-8. Never argv[0] or PATH.
std::string program_path();

}  // namespace quv::app
