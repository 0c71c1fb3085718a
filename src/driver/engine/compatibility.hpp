#pragma once

// The authorization of a call that brings none of its own (a tool's call
// while no call runs, a daemon call outside any authorized session): the
// permission mode and capability manifest the process was configured with,
// provided they fit the runtime's ceiling.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "driver/authorization/ceiling.hpp"
#include "driver/engine/services.hpp"

namespace quv::engine {

using authorization::DaemonAuthorizationCeiling;

// A fresh context in the mode, with the manifest, or why the ceiling or the
// manifest does not allow it.
std::variant<AuthorizationContext, std::string> authorize_compatibility_mode(
    const DaemonAuthorizationCeiling& ceiling, std::string_view runtime_id, PermissionMode mode,
    std::shared_ptr<const CapabilityManifest> manifest);

// The process's mode and the environment's manifest (each read once) under
// the ceiling: the authorization of a runtime built without one, and of its
// fresh calls when it was given a ceiling.
std::variant<AuthorizationContext, std::string> compatibility_session_authorization(
    const DaemonAuthorizationCeiling& ceiling, std::string_view runtime_id);

}  // namespace quv::engine
