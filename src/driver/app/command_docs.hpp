#pragma once

// The command line as data: every command with its arguments, options
// (which take a value) and flags, and its subcommands. The parser checks
// options against it and help is rendered from it; the fuller
// documentation of each entry is added here, beside the parser.

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quv::app {

// {"commands":[{"name","arguments"?,"options"?,"flags"?,"subcommands"?},...]},
// each option and flag {"name","short_name"?}.
boost::json::value build_cli_docs();

// The model with "default_subcommand" set for the commands that have one:
// sessions list, history status, permissions status, recording status,
// config show, skills status, extension list, channel status, kwin-capture status.
boost::json::value default_subcommand_for();

// The help of the deepest documented command the positionals name, or none
// when the first names no command.
std::optional<std::string> render_cli_docs(const std::vector<std::string>& args);

// One titled two-column section: a newline, the title and ":", then
// "  <label padded>  <help>" per row; nothing for no rows.
void write_help_section(std::string& out, std::string_view title,
                        const std::vector<std::pair<std::string, std::string>>& rows);

// The general help, when no documented command is named.
std::string general_help();

}  // namespace quv::app
