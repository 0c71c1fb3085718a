#pragma once

// `quv-driver telemetry enable|disable|status [--json]|reset-id|inspect
// <event> --json|install-event`.

#include <ostream>
#include <string_view>

namespace quv::telemetry {

// The exit status.
int run_telemetry_command(std::string_view action, std::string_view event, bool json, std::ostream& out,
                          std::ostream& err);

}  // namespace quv::telemetry
