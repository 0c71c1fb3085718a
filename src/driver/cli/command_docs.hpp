#pragma once

// The command documentation document: the whole command line of quv-driver
// as one JSON value (its name, version, exit codes and the tree of commands
// with their arguments, options, flags, subcommands and examples), built
// afresh from the constant table of command_catalogue.cpp on every call.
// The parser takes each command's options and flags from it, `--help` is
// rendered from it and `dump-docs` prints it. Objects are read as maps
// ordered by key: write them with write_sorted or write_indented(sorted).

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quv::cli {

// The document as the catalogue holds it: "name", "version", "abstract",
// "exit_codes" and "commands", each entry with "name", "abstract",
// "discussion", "arguments", "options", "flags" and "subcommands".
boost::json::value build_cli_docs();

// Sets the "examples" of every member of `commands` (and, walking down, of
// their subcommands) that the examples table has a row for; `parent` is the
// path of the entry that owns the list, empty at the top.
void cli_command_examples(boost::json::value& commands, std::string_view parent = {});

// The document with every entry's "examples" and the nine top-level
// "default_subcommand"s; what help, the parser and `dump-docs` read.
boost::json::value complete_cli_docs();

// The help of the deepest command the positional words name, or none when
// the first names no top-level command.
std::optional<std::string> render_cli_docs(const std::vector<std::string>& args);

// How help shows an option or flag entry: "-p, --pretty" or "--socket".
std::string option_label(const boost::json::value& entry);

// One titled two-column section: a newline, the title and ":", then
// "  <first column padded>  <second>" per row; nothing for no rows.
void write_help_section(std::string& out, std::string_view title,
                        const std::vector<std::pair<std::string, std::string>>& rows);

// The general help, when no documented command is named.
std::string general_help();

}  // namespace quv::cli
