#pragma once

// The launch grants the driver was started with (--grant): written once at
// start-up, read by whatever a grant pre-authorizes. Unconfigured: none.

#include <string>
#include <string_view>
#include <vector>

namespace quv::authorization {

// False when the set was already configured.
bool configure_launch_grants(std::vector<std::string> grants);
[[nodiscard]] bool has_launch_grant(std::string_view grant);

}  // namespace quv::authorization
