#pragma once

// The options of `serve` and `mcp` that become the process's environment
// before the runtime reads it, and the transport `mcp` takes.

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quv::app {

// Whether `mcp` serves in process (true) or through a daemon (false).
velmoran::Result<bool> configure_mcp_transport(const std::optional<std::string>& socket, bool direct);

struct RuntimeFlags {
  std::optional<std::string> permission_mode;
  bool dangerously_bypass_approvals = false;
  std::optional<std::string> capability_manifest;
  bool approve_capability_manifest = false;
  std::vector<std::string> grants;
};
// Writes the flags into the environment the runtime reads, checks the
// grants and keeps them for the process (once: a second call is refused),
// and warns of unrestricted mode.
velmoran::Result<void> apply_runtime_options(const RuntimeFlags& flags);

}  // namespace quv::app
