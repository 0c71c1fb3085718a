#pragma once

// `quv-driver permissions [status|grant] [--json]`: the running daemon's
// check_permissions report as a short checklist with a next step, or as
// JSON. Asking never prompts; `grant` does not apply on this system.

#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "driver/app/commands.hpp"
#include "driver/pipe/records.hpp"

namespace quv::app {

// The checklist of one report (an object holding "accessibility"); the
// value column starts at the 46th character.
std::string permission_checklist(const boost::json::object& report, std::string_view command);

// What status prints for the daemon's answer (none: no daemon to ask).
CommandOutput permissions_status_output(const std::optional<velmoran::Result<pipe::DaemonResponse>>& reply,
                                        bool pipe_existed, bool json, std::string_view command);

// status (exit 0 whatever the report says), grant (1) or another word (64).
int run_permissions(std::string_view action, bool json);

}  // namespace quv::app
