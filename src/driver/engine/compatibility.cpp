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
  std::optional<PermissionMode> named;
  if (mode && !velmoran::text::is_blank(*mode)) {
    const std::string word = velmoran::text::ascii_lower(velmoran::text::trim(*mode));
    if (word == "standard") {
      named = PermissionMode::standard;
    } else if (word == "bounded") {
      named = PermissionMode::bounded;
    } else if (word == "unrestricted") {
      named = PermissionMode::unrestricted;
    } else {
      return "QUV_DRIVER_PERMISSION_MODE must be standard, bounded or unrestricted, not '" + std::string(*mode) + "'";
    }
  }
  if (bypass && !velmoran::text::is_blank(*bypass)) {
    switch (parse_env_switch(*bypass)) {
      case Switch::unrecognised:
        return "QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS must be on or off, not '" + std::string(*bypass) + "'";
      case Switch::off: break;
      case Switch::on:
        if (named && *named != PermissionMode::unrestricted) {
          return std::string("QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS asks for unrestricted mode, but "
                             "QUV_DRIVER_PERMISSION_MODE names another; set one of them");
        }
        return PermissionMode::unrestricted;
    }
  }
  return named.value_or(PermissionMode::standard);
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

std::variant<AuthorizationContext, std::string> compatibility_session_authorization(
    const RuntimeAuthorizationOptions& ceiling, std::int64_t now_ms) {
  static const auto mode =
      permission_mode_from_env(env("QUV_DRIVER_PERMISSION_MODE"), env("QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS"));
  if (const auto* error = std::get_if<std::string>(&mode)) return *error;
  return authorize_compatibility_mode(ceiling, std::get<PermissionMode>(mode), nullptr, now_ms);
}

}  // namespace quv::engine
