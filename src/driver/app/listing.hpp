#pragma once

// The commands that describe the driver without running anything:
// `list-tools`, `describe`, `manifest` and `dump-docs`. None talks to the
// daemon; the tool list comes from an in-process runtime with default
// settings.

#include <boost/json/value.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "driver/app/commands.hpp"
#include "driver/cli/options.hpp"

namespace quv::app {

// The tools/list document of a runtime built here with default settings.
velmoran::Result<boost::json::value> build_tool_list_document();

// A description's first sentence: its first paragraph on one line, cut
// after the first ".", "?" or "!" that a space follows, without a final ".".
std::string tool_summary(std::string_view description);

// "name: summary" per tool, sorted by name (stably).
void print_tool_list(const boost::json::value& document, std::ostream& out);
// The tool's name, description and pretty input schema; for an unknown
// name the refusal with the tool names on standard error and status 64.
CommandOutput describe_tool(const boost::json::value& document, std::string_view name);

// The manifest as one line, or indented with `pretty`, and a newline.
void print_cli_manifest(bool pretty, std::ostream& out);

// dump-docs: {"cli","mcp"}, or one of them for `--type cli|mcp`.
boost::json::value mcp_tool_entry(const boost::json::value& descriptor);
std::string dump_docs_text(const boost::json::value& document, bool pretty, std::string_view type);

// The commands themselves: output written, exit status returned.
int run_list_tools_command();
int run_describe_command(std::string_view name);
int run_manifest_command(const cli::Args& args);
int run_dump_docs(const cli::Args& args);

}  // namespace quv::app
