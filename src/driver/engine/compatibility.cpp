#include "driver/engine/compatibility.hpp"

#include "driver/authorization/permission.hpp"

namespace quv::engine {

std::variant<AuthorizationContext, std::string> authorize_compatibility_mode(
    const DaemonAuthorizationCeiling& ceiling, std::string_view runtime_id, PermissionMode mode,
    std::shared_ptr<const CapabilityManifest> manifest) {
  if (!ceiling.allowed_modes.contains(mode) ||
      (mode == PermissionMode::unrestricted && !ceiling.unrestricted_acknowledged)) {
    return std::string("compatibility permission mode is outside the runtime ceiling");
  }
  if (mode == PermissionMode::bounded && !manifest) {
    return std::string("bounded compatibility mode requires a capability manifest");
  }
  if (manifest) {
    if (auto invalid = authorization::require_bounded_manifest_validity(*manifest, mode == PermissionMode::bounded)) {
      return *invalid;
    }
  }
  AuthorizationContext context;
  context.runtime_id = std::string(runtime_id);
  context.mode = mode;
  context.manifest = std::move(manifest);
  context.daemon_generation = ceiling.daemon_generation;
  context.user_policy_sha256 = ceiling.user_policy_sha256;
  context.managed_policy_sha256 = ceiling.managed_policy_sha256;
  return context;
}

std::variant<AuthorizationContext, std::string> compatibility_session_authorization(
    const DaemonAuthorizationCeiling& ceiling, std::string_view runtime_id) {
  const auto& mode = authorization::permission_mode_from_env();
  if (!mode) return mode.error().message;
  const auto& manifest = authorization::load_environment_manifest();
  if (manifest.error) return *manifest.error;
  return authorize_compatibility_mode(ceiling, runtime_id, *mode, manifest.manifest);
}

}  // namespace quv::engine
