#pragma once

// The authorization of a call that brings none of its own (a tool's call
// while no call runs, a daemon call outside any authorized session): the
// permission mode and manifest the process was configured with, provided
// they fit the runtime ceiling the daemon allows.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "driver/engine/services.hpp"

namespace quv::engine {

// What the daemon allows its runtimes.
struct RuntimeAuthorizationOptions {
  std::set<PermissionMode> allowed_modes;
  bool unrestricted_acknowledged = false;
  std::string runtime_id;  // shared by every compatibility context of one runtime
};

// The mode the environment selects: QUV_DRIVER_PERMISSION_MODE (standard,
// bounded or unrestricted; standard when unset) and
// QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS (a switch that means
// unrestricted). Texts are the variables' values, none when unset.
std::variant<PermissionMode, std::string> permission_mode_from_env(std::optional<std::string_view> mode,
                                                                   std::optional<std::string_view> bypass);

// A fresh context in the mode, with the manifest, or why the ceiling or the
// manifest does not allow it.
std::variant<AuthorizationContext, std::string> authorize_compatibility_mode(
    const RuntimeAuthorizationOptions& ceiling, PermissionMode mode,
    std::shared_ptr<const CapabilityManifest> manifest, std::int64_t now_ms);

// The process's mode (read once from the environment) under the ceiling.
std::variant<AuthorizationContext, std::string> compatibility_session_authorization(
    const RuntimeAuthorizationOptions& ceiling, std::int64_t now_ms);

}  // namespace quv::engine
