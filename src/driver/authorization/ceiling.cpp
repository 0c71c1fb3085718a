#include "driver/authorization/ceiling.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <variant>

#include "driver/authorization/path_resolver.hpp"
#include "driver/authorization/permission.hpp"
#include "driver/policy/loading.hpp"

namespace quv::authorization {

namespace {

velmoran::Result<std::string> canonical(const std::string& path) {
  auto resolved = real_path(path);
  if (!resolved) return velmoran::fail(std::strerror(resolved.error()));
  return std::move(*resolved);
}

// The explicit manifest path: the current name, else the older one; two
// different ones conflict.
velmoran::Result<std::optional<std::string>> explicit_manifest_path(const RuntimeAuthorizationOptions& o) {
  const auto& current = o.compatibility_capability_manifest_path;
  const auto& older = o.compatibility_bounded_manifest_path;
  if (current && older && *current != *older) {
    return velmoran::fail("compatibility capability manifest path conflicts with its deprecated bounded-manifest alias");
  }
  return current ? current : older;
}

}  // namespace

velmoran::Result<std::shared_ptr<DaemonAuthorizationCeiling>> build_environment_authorization() {
  const auto& mode = permission_mode_from_env();
  if (!mode) return std::unexpected(mode.error());
  auto limits = policy::build_env_authorization_ceiling(*mode);
  if (!limits) return std::unexpected(std::move(limits.error()));
  return std::make_shared<DaemonAuthorizationCeiling>(std::move(*limits));
}

velmoran::Result<std::shared_ptr<DaemonAuthorizationCeiling>> runtime_authorization_config() {
  static std::mutex mutex;
  static std::optional<velmoran::Result<std::shared_ptr<DaemonAuthorizationCeiling>>> slot;
  std::lock_guard lock(mutex);
  if (!slot) slot = build_environment_authorization();
  return *slot;
}

void revoke_all_authorization_contexts(DaemonAuthorizationCeiling& ceiling) {
  std::lock_guard lock(ceiling.contexts_mutex);
  for (auto& [id, context] : ceiling.contexts) context->ended->set();
  ceiling.contexts.clear();
}

velmoran::Result<std::shared_ptr<DaemonAuthorizationCeiling>> default_authorization_ceiling(
    PermissionMode mode, bool unrestricted_acknowledged) {
  if (mode == PermissionMode::unrestricted && !unrestricted_acknowledged) {
    return velmoran::fail("unrestricted runtime ceiling requires trusted launch-time acknowledgement");
  }
  policy::RuntimeAuthorizationCeiling limits;
  auto user = policy::policy_sha256(policy::user_policy());
  if (!user) return std::unexpected(std::move(user.error()));
  auto managed = policy::policy_sha256(policy::managed_policy());
  if (!managed) return std::unexpected(std::move(managed.error()));
  limits.user_policy_sha256 = std::move(*user);
  limits.managed_policy_sha256 = std::move(*managed);
  limits.allowed_modes = {mode};
  limits.unrestricted_acknowledged = unrestricted_acknowledged;
  limits.max_session_ttl = policy::Lifetime{86400, 0};
  limits.max_idle_ttl = policy::Lifetime{3600, 0};
  limits.session_mode_delegation_enabled = true;
  return std::make_shared<DaemonAuthorizationCeiling>(std::move(limits));
}

velmoran::Result<ExplicitAuthorization> resolve_runtime_authorization(const RuntimeAuthorizationOptions& o,
                                                                   std::shared_ptr<const Clocks> clocks) {
  using velmoran::fail;
  policy::RuntimeAuthorizationCeiling limits;
  auto managed = policy::policy_sha256(policy::managed_policy());
  if (!managed) return fail("configured policy is invalid: managed policy: " + managed.error().message);
  auto user = policy::policy_sha256(policy::user_policy());
  if (!user) return fail("configured policy is invalid: user policy: " + user.error().message);
  limits.managed_policy_sha256 = std::move(*managed);
  limits.user_policy_sha256 = std::move(*user);
  if (std::getenv("QUV_DRIVER_PERMISSION_MODE") || std::getenv("QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS")) {
    const auto& environment = permission_mode_from_env();
    if (!environment) {
      return fail("explicit runtime authorization conflicts with invalid compatibility environment: " +
                        environment.error().message);
    }
    if (*environment != o.compatibility_mode) {
      return fail("explicit compatibility mode '" + std::string(permission_mode_name(o.compatibility_mode)) +
                        "' conflicts with trusted environment mode '" +
                        std::string(permission_mode_name(*environment)) + "'");
    }
  }
  const std::set<PermissionMode> modes(o.allowed_modes.begin(), o.allowed_modes.end());
  if (modes.contains(PermissionMode::unrestricted) && unrestricted_disabled_by_admin()) {
    return fail("explicit runtime ceiling conflicts with managed configuration disabling unrestricted mode");
  }
  const char* current = std::getenv("QUV_DRIVER_CAPABILITY_MANIFEST_FILE");
  const char* deprecated = std::getenv("QUV_DRIVER_SESSION_POLICY_FILE");
  if (current && deprecated && std::string_view(current) != deprecated) {
    return fail("capability manifest environment path conflicts with its deprecated session-policy alias");
  }
  // The explicit path's alias conflict counts here only where the
  // environment names or approves a manifest; otherwise after the ceiling.
  auto chosen = explicit_manifest_path(o);
  const char* environment_path = current ? current : deprecated;
  const bool approved = !environment_path && manifest_approval_from_env();
  if (!chosen && (environment_path || approved)) return std::unexpected(std::move(chosen.error()));
  if (environment_path) {
    if (!*chosen) {
      return fail(
          std::string("explicit runtime authorization conflicts with a compatibility capability-manifest environment value"));
    }
    auto trusted = canonical(environment_path);
    if (!trusted) {
      return fail("canonicalize compatibility capability manifest " + std::string(environment_path) + ": " +
                        trusted.error().message);
    }
    auto given = canonical(**chosen);
    if (!given) {
      return fail("canonicalize explicit compatibility capability manifest " + **chosen + ": " + given.error().message);
    }
    if (*trusted != *given) {
      return fail("explicit compatibility capability manifest conflicts with the trusted environment path");
    }
  } else if (approved && !*chosen) {
    return fail("explicit runtime authorization conflicts with a compatibility capability-manifest approval");
  }
  if (modes.empty()) return fail("runtime authorization ceiling must allow at least one mode");
  if (o.max_idle_ttl_seconds == 0 || o.max_idle_ttl_seconds > o.max_session_ttl_seconds) {
    return fail(
        std::string("runtime authorization ceiling TTLs must be non-zero and idle TTL cannot exceed session TTL"));
  }
  if (modes.contains(PermissionMode::unrestricted) && !o.unrestricted_acknowledged) {
    return fail("unrestricted runtime ceiling requires trusted launch-time acknowledgement");
  }
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  limits.allowed_modes = modes;
  limits.unrestricted_acknowledged = o.unrestricted_acknowledged;
  limits.max_session_ttl = policy::Lifetime{o.max_session_ttl_seconds, 0};
  limits.max_idle_ttl = policy::Lifetime{o.max_idle_ttl_seconds, 0};
  limits.session_mode_delegation_enabled = true;
  ExplicitAuthorization out{std::make_shared<DaemonAuthorizationCeiling>(std::move(limits)), o.compatibility_mode,
                            nullptr};
  if (*chosen) {
    auto manifest = read_capability_manifest(**chosen, std::move(clocks));
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    out.compatibility_manifest = std::move(*manifest);
  }
  return out;
}

}  // namespace quv::authorization
