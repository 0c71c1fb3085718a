/*
 * Builds a ceiling from one permission mode and the digests policy_sha256 gives for the user and
 * managed slots; the two mode helpers are thin wrappers over the JSON enum functions.
 */
#include "driver/policy/env_ceiling.hpp"

#include "base/json_codecs.hpp"
#include "driver/policy/loading.hpp"

namespace quv::policy {

std::string_view permission_mode_name(PermissionMode mode) { return velmoran::json::enum_name(mode); }

std::optional<PermissionMode> permission_mode_named(std::string_view name) {
  auto mode = velmoran::json::enum_from_name<PermissionMode>(name);
  return mode ? std::optional(*mode) : std::nullopt;
}

velmoran::Result<RuntimeAuthorizationCeiling> build_env_authorization_ceiling(PermissionMode mode) {
  RuntimeAuthorizationCeiling ceiling;
  ceiling.allowed_modes = {mode};
  auto user = policy_sha256(user_policy());
  if (!user) return std::unexpected(std::move(user.error()));
  auto managed = policy_sha256(managed_policy());
  if (!managed) return std::unexpected(std::move(managed.error()));
  // A slot that is not configured arrives here as a success holding nullopt, so its digest field
  // stays empty.
  ceiling.user_policy_sha256 = std::move(*user);
  ceiling.managed_policy_sha256 = std::move(*managed);
  ceiling.unrestricted_acknowledged = mode == PermissionMode::unrestricted;
  return ceiling;
}

}  // namespace quv::policy
