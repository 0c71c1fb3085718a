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

#include "base/result.hpp"
#include "driver/engine/services.hpp"

namespace quv::engine {

// What the daemon allows its runtimes.
struct RuntimeAuthorizationOptions {
  std::set<PermissionMode> allowed_modes;
  bool unrestricted_acknowledged = false;
  std::string runtime_id;  // shared by every compatibility context of one runtime
};

// The mode the environment selects: QUV_DRIVER_PERMISSION_MODE, exactly
// "standard" (also when unset), "bounded" or "autonomous", "unrestricted" or
// "yolo"; unrestricted needs QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS on, and
// the bypass is refused with any other mode. Texts are the variables'
// values, none when unset.
std::variant<PermissionMode, std::string> permission_mode_from_env(std::optional<std::string_view> mode,
                                                                   std::optional<std::string_view> bypass);

// The authorization a runtime built without one runs under: the process's
// mode (read once), no manifest, a fresh revoked flag. Bounded mode needs a
// capability manifest, which the environment cannot name yet.
velmoran::Result<AuthorizationContext> authorization_from_environment(std::int64_t now_ms);

// A fresh context in the mode, with the manifest, or why the ceiling or the
// manifest does not allow it.
std::variant<AuthorizationContext, std::string> authorize_compatibility_mode(
    const RuntimeAuthorizationOptions& ceiling, PermissionMode mode,
    std::shared_ptr<const CapabilityManifest> manifest, std::int64_t now_ms);

// The process's mode (read once from the environment) under the ceiling.
std::variant<AuthorizationContext, std::string> compatibility_session_authorization(
    const RuntimeAuthorizationOptions& ceiling, std::int64_t now_ms);

}  // namespace quv::engine
