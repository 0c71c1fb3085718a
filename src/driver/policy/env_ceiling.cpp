#include "driver/policy/env_ceiling.hpp"

#include "base/json_codecs.hpp"
#include "driver/policy/loading.hpp"

namespace quv::policy {

namespace {

// The slot's digest (none when not configured), or its failure.
velmoran::Result<std::optional<std::string>> digest_of(const PolicySlot& slot) {
  if (const auto* failed = std::get_if<PolicyLoadFailed>(&slot)) return velmoran::fail(failed->text);
  if (const auto* loaded = std::get_if<LoadedPolicy>(&slot)) return loaded->sha256;
  return std::nullopt;
}

}  // namespace

std::string_view permission_mode_name(PermissionMode mode) { return velmoran::json::enum_name(mode); }

std::optional<PermissionMode> permission_mode_named(std::string_view name) {
  auto mode = velmoran::json::enum_from_name<PermissionMode>(name);
  return mode ? std::optional(*mode) : std::nullopt;
}

velmoran::Result<RuntimeAuthorizationCeiling> build_env_authorization_ceiling(PermissionMode mode) {
  RuntimeAuthorizationCeiling ceiling;
  ceiling.allowed_modes = {mode};
  auto user = digest_of(user_policy());
  if (!user) return std::unexpected(std::move(user.error()));
  auto managed = digest_of(managed_policy());
  if (!managed) return std::unexpected(std::move(managed.error()));
  ceiling.user_policy_sha256 = std::move(*user);
  ceiling.managed_policy_sha256 = std::move(*managed);
  ceiling.unrestricted_acknowledged = mode == PermissionMode::unrestricted;
  return ceiling;
}

}  // namespace quv::policy
