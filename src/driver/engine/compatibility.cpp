#include "driver/engine/compatibility.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "driver/engine/runtime.hpp"

namespace quv::engine {

namespace {

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

std::variant<PermissionMode, std::string> permission_mode_from_env(std::optional<std::string_view> mode,
                                                                   std::optional<std::string_view> bypass) {
  const bool bypassed = bypass && velmoran::text::is_valid_utf8(*bypass) && parse_env_switch(*bypass) == Switch::on;
  const std::string_view word = mode && velmoran::text::is_valid_utf8(*mode) ? *mode : std::string_view("standard");
  PermissionMode named;
  if (word == "standard") {
    named = PermissionMode::standard;
  } else if (word == "bounded" || word == "autonomous") {
    named = PermissionMode::bounded;
  } else if (word == "unrestricted" || word == "yolo") {
    named = PermissionMode::unrestricted;
  } else {
    return "unknown permission mode '" + std::string(word) + "'; expected standard, bounded, or unrestricted";
  }
  if (named != PermissionMode::unrestricted && bypassed) {
    return std::string("--dangerously-bypass-approvals cannot be combined with a non-unrestricted --permission-mode");
  }
  if (named == PermissionMode::unrestricted && !bypassed) {
    return std::string("permission mode unrestricted requires --dangerously-bypass-approvals at trusted daemon startup");
  }
  return named;
}

std::variant<AuthorizationContext, std::string> authorize_compatibility_mode(
    const RuntimeAuthorizationOptions& ceiling, PermissionMode mode, std::shared_ptr<const CapabilityManifest> manifest,
    std::int64_t now_ms) {
  if (!ceiling.allowed_modes.contains(mode) ||
      (mode == PermissionMode::unrestricted && !ceiling.unrestricted_acknowledged)) {
    return std::string("compatibility permission mode is outside the runtime ceiling");
  }
  if (mode == PermissionMode::bounded) {
    if (!manifest) return std::string("bounded compatibility mode requires a capability manifest");
    if (!manifest->lifetime.expires_at_ms || !manifest->lifetime.idle_timeout_ms) {
      return std::string("bounded mode requires capability manifest expires_after and idle_timeout");
    }
  }
  if (manifest) {
    if (auto invalid = check_manifest_validity(*manifest, now_ms)) return *invalid;
  }
  AuthorizationContext context;
  context.runtime_id = ceiling.runtime_id;
  context.mode = mode;
  context.manifest = std::move(manifest);
  return context;
}

namespace {

const std::variant<PermissionMode, std::string>& process_permission_mode() {
  static const auto mode =
      permission_mode_from_env(env("QUV_DRIVER_PERMISSION_MODE"), env("QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS"));
  return mode;
}

}  // namespace

std::variant<AuthorizationContext, std::string> compatibility_session_authorization(
    const RuntimeAuthorizationOptions& ceiling, std::int64_t now_ms) {
  const auto& mode = process_permission_mode();
  if (const auto* error = std::get_if<std::string>(&mode)) return *error;
  return authorize_compatibility_mode(ceiling, std::get<PermissionMode>(mode), nullptr, now_ms);
}

velmoran::Result<AuthorizationContext> authorization_from_environment(std::int64_t now_ms) {
  const auto& mode = process_permission_mode();
  if (const auto* error = std::get_if<std::string>(&mode)) return velmoran::fail(*error);
  // A manifest the operator named must not be passed over silently.
  for (const char* variable : {"QUV_DRIVER_CAPABILITY_MANIFEST_FILE", "QUV_DRIVER_SESSION_POLICY_FILE"}) {
    if (env(variable)) {
      return velmoran::fail(std::string(variable) +
                            " is set, but this build cannot read capability manifests yet; unset it");
    }
  }
  const PermissionMode m = std::get<PermissionMode>(mode);
  const RuntimeAuthorizationOptions ceiling{{m}, m == PermissionMode::unrestricted, {}};
  auto derived = authorize_compatibility_mode(ceiling, m, nullptr, now_ms);
  if (auto* error = std::get_if<std::string>(&derived)) return velmoran::fail(std::move(*error));
  return std::get<AuthorizationContext>(std::move(derived));
}

}  // namespace quv::engine
