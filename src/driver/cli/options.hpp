#pragma once

// The small readers of the command line that the parser, the help and the
// commands share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace quv::cli {

using Args = std::vector<std::string>;

// The first `--name value` or `--name=value`; none when the name is last.
std::optional<std::string> option_value(const Args& args, std::string_view name);
// Every value of a repeatable option, in order.
std::vector<std::string> option_values(const Args& args, std::string_view name);
// The command words: not the 30 value-taking options with their values,
// nor anything else beginning with "-".
std::vector<std::string> positional_args(const Args& args);
// Where those words stand in `args`.
std::vector<std::size_t> positional_indices(const Args& args);

struct AllowedOption {
  std::string form;  // "--socket", "-p"
  bool takes_value = false;
};
// The first refusal among the first `count` arguments, or none.
std::optional<std::string> reject_unknown_options(const Args& args, std::size_t count,
                                                  const std::vector<AllowedOption>& allowed,
                                                  std::string_view display_name, std::string_view help_path);

// "1", "true", "yes", "on" / "0", "false", "no", "off", any case; none otherwise or unset.
std::optional<bool> env_bool(const char* variable);

// The command's name for the completion event; none for help or version
// flags, no command, serve, mcp and telemetry; "call" for a word that is no command.
std::optional<std::string> classify_cli_command(const Args& args);

// The --type of dump-docs when none is given.
std::string_view default_docs_type();
// What revoke shows when the daemon refuses without a message of its own.
std::string_view revocation_failure_text();
// What a history command shows when the daemon refuses without a message of its own.
std::string_view default_operation_error();

// An unsigned decimal after at most one "+"; none for anything else.
std::optional<std::uint64_t> parse_duration_ms(std::string_view text);

}  // namespace quv::cli
