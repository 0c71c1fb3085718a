#pragma once

// `quv-driver config`: the daemon's persistent settings read and changed
// through its get_config and set_config tools.

#include <optional>
#include <string>

namespace quv::app {

// show (no sub-word), get <key>, set <key> <value> or reset; the exit status.
int run_config_command(const std::optional<std::string>& action, const std::optional<std::string>& key,
                       const std::optional<std::string>& value, const std::optional<std::string>& socket);

}  // namespace quv::app
