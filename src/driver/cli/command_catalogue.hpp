#pragma once

// The command line as one constant table, read top to bottom like the help
// it becomes: each command or subcommand line is followed by the lines of
// its arguments, options and flags, then by its subcommands (one level
// deeper). Nothing here is JSON: command_docs.cpp turns the lines into the
// documentation document on every call.

#include <cstdint>
#include <span>
#include <string_view>

namespace quv::cli::catalogue {

enum class Kind : std::uint8_t { entry, argument, option, flag };
enum class Type : std::uint8_t { none, string, number, path };

struct Line {
  Kind kind = Kind::entry;
  std::uint8_t depth = 0;  // entries: 0 for a top-level command
  std::string_view name;
  std::string_view text;        // an entry's abstract; everything else's help
  std::string_view discussion;  // entries only
  Type type = Type::none;       // arguments and options
  bool optional = false;        // arguments and options
  bool repeatable = false;      // options
  std::string_view default_value;  // options; empty for none
  std::string_view short_name;     // options and flags; empty for none
};

constexpr std::string_view kProgramAbstract = "Cross-platform computer-use automation driver.";

struct ExitCode {
  int code = 0;
  std::string_view meaning;
};
std::span<const ExitCode> exit_codes();

std::span<const Line> lines();

// The usage examples by command path ("permissions vnc click"); the rows of
// one path stand together, in the order they are shown.
struct Example {
  std::string_view path;
  std::string_view command;
  std::string_view description;
};
std::span<const Example> examples();

}  // namespace quv::cli::catalogue
