/*
 * Works out the permission mode and decides whether a serving entry point may start. Command flags
 * are first written into the environment; start_trusted then runs the startup check, which looks
 * at policies, mode, approval and manifest and stops at the first failure. The mode is kept from
 * its first read for the life of the process, while the approval and disable switches are read
 * again on each call, so the flags have to be applied before that first read.
 */
#include "driver/authorization/permission.hpp"

#include <cstdlib>
#include <variant>

#include "base/text.hpp"
#include "driver/authorization/manifest.hpp"
#include "driver/policy/loading.hpp"

namespace quv::authorization {

namespace {

// The variable's value as text; a value that is not UTF-8 counts as absent.
std::optional<std::string_view> text_variable(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !velmoran::text::is_valid_utf8(v)) return std::nullopt;
  // The view points into the environment's own storage, so it must be used before the variable is
  // set again.
  return std::string_view(v);
}

// Tests presence only: an empty or non-UTF-8 value counts here, although text_variable treats the
// latter as absent.
bool present(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

// Only the unknown kind reads `mode`; the other kinds are built with it empty.
std::string StartupPolicyError::message() const {
  switch (kind) {
    case Kind::missing_danger_acknowledgement:
      return "permission mode unrestricted requires --dangerously-bypass-approvals at trusted daemon startup";
    case Kind::unexpected_danger_acknowledgement:
      return "--dangerously-bypass-approvals cannot be combined with a non-unrestricted --permission-mode";
    case Kind::missing_session_policy:
      return "permission mode bounded requires --capability-manifest <path> at trusted daemon startup";
    case Kind::missing_session_policy_approval:
      return "a configured capability manifest requires --approve-capability-manifest at trusted daemon startup";
    case Kind::unexpected_session_policy:
      return "--approve-capability-manifest requires --capability-manifest <path>";
    case Kind::unrestricted_disabled:
      return "permission mode unrestricted is disabled by managed startup configuration";
    case Kind::unknown:
      return "unknown permission mode '" + mode + "'; expected standard, bounded, or unrestricted";
  }
  return {};
}

bool truthy(std::string_view value) {
  const std::string word = velmoran::text::ascii_lower(velmoran::text::trim(value));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

bool env_flag_enabled(const char* variable) {
  auto v = text_variable(variable);
  return v && truthy(*v);
}

std::expected<PermissionMode, StartupPolicyError> read_permission_mode(std::optional<std::string_view> mode,
                                                                       std::optional<std::string_view> bypass) {
  using Kind = StartupPolicyError::Kind;
  const bool bypassed = bypass && truthy(*bypass);
  // The default replaces an absent mode only. An empty string stays as it is and is refused below
  // as unknown.
  const std::string_view word = mode.value_or("standard");
  PermissionMode named;
  if (word == "standard") {
    named = PermissionMode::standard;
  } else if (word == "bounded" || word == "autonomous") {
    named = PermissionMode::bounded;
  } else if (word == "unrestricted" || word == "yolo") {
    named = PermissionMode::unrestricted;
  } else {
    // This returns before the bypass is compared, so "Standard" with a bypass of "1" is reported
    // as an unknown mode.
    return std::unexpected(StartupPolicyError{Kind::unknown, std::string(word)});
  }
  // Together with the next check this lets through just two combinations: unrestricted with a
  // truthy bypass, and another mode without one. A bypass of "0" counts as not given.
  if (named != PermissionMode::unrestricted && bypassed) {
    return std::unexpected(StartupPolicyError{Kind::unexpected_danger_acknowledgement, {}});
  }
  if (named == PermissionMode::unrestricted && !bypassed) {
    return std::unexpected(StartupPolicyError{Kind::missing_danger_acknowledgement, {}});
  }
  return named;
}

const velmoran::Result<PermissionMode>& permission_mode_from_env() {
  // The static is initialized on the first call, and a failure is kept just like a mode. Changing
  // the variables afterwards has no effect on the result.
  static const velmoran::Result<PermissionMode> mode = []() -> velmoran::Result<PermissionMode> {
    auto read = read_permission_mode(text_variable("QUV_DRIVER_PERMISSION_MODE"),
                                     text_variable("QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS"));
    if (!read) return velmoran::fail(read.error().message());
    return *read;
  }();
  return mode;
}

bool manifest_approval_from_env() {
  return env_flag_enabled("QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED") ||
         env_flag_enabled("QUV_DRIVER_SESSION_POLICY_APPROVED");
}

bool unrestricted_disabled_by_admin() { return env_flag_enabled("QUV_DRIVER_DISABLE_UNRESTRICTED"); }

bool capability_manifest_configured() {
  return present("QUV_DRIVER_CAPABILITY_MANIFEST_FILE") || present("QUV_DRIVER_SESSION_POLICY_FILE");
}

std::optional<std::string> policy_load_error() {
  const auto& policies = policy::process_policies();
  // The managed policy is looked at first, so its text is the one returned when both failed to
  // load.
  if (const auto* failed = std::get_if<policy::PolicyLoadFailed>(&policies.managed)) return "managed policy: " + failed->text;
  if (const auto* failed = std::get_if<policy::PolicyLoadFailed>(&policies.user)) return "user policy: " + failed->text;
  return std::nullopt;
}

velmoran::Result<void> check_startup_authorization() {
  using Kind = StartupPolicyError::Kind;
  auto refuse = [](Kind kind) { return velmoran::fail(StartupPolicyError{kind, {}}.message()); };
  if (auto failed = policy_load_error()) return velmoran::fail(std::move(*failed));
  const auto& mode = permission_mode_from_env();
  if (!mode) return std::unexpected(mode.error());
  if (*mode == PermissionMode::unrestricted && unrestricted_disabled_by_admin()) return refuse(Kind::unrestricted_disabled);
  const bool approved = manifest_approval_from_env();
  // Presence decides, so an empty path still needs approval. With this variable set, bounded mode
  // has its manifest and the deprecated variable is not looked at here.
  if (present("QUV_DRIVER_CAPABILITY_MANIFEST_FILE")) {
    if (!approved) return refuse(Kind::missing_session_policy_approval);
  } else if (*mode == PermissionMode::bounded || present("QUV_DRIVER_SESSION_POLICY_FILE")) {
    // Bounded mode with neither variable is told to supply a manifest before approval is
    // mentioned. If the deprecated variable is present, only approval can still be lacking.
    if (!present("QUV_DRIVER_SESSION_POLICY_FILE")) return refuse(Kind::missing_session_policy);
    if (!approved) return refuse(Kind::missing_session_policy_approval);
  } else if (approved) {
    // Reached only outside bounded mode with no manifest variable present, where an approval has
    // nothing to apply to.
    return refuse(Kind::unexpected_session_policy);
  }
  // Loading comes after the approval rules, so a manifest that was not approved is refused before
  // this function asks for its content.
  const auto& manifest = load_environment_manifest();
  if (manifest.error) return velmoran::fail(*manifest.error);
  if (manifest.manifest) {
    // The flag tells the validity check whether the mode is bounded: a manifest with only
    // idle_timeout passes in standard mode but is refused in bounded mode.
    if (auto invalid = require_bounded_manifest_validity(*manifest.manifest, *mode == PermissionMode::bounded)) {
      return velmoran::fail(std::move(*invalid));
    }
  }
  return {};
}

// setenv must not run while another thread reads the environment, so call this before threads
// start.
void apply_serve_authorization_flags(const ServeAuthorizationFlags& flags) {
  if (flags.permission_mode) ::setenv("QUV_DRIVER_PERMISSION_MODE", flags.permission_mode->c_str(), 1);
  // A false flag leaves an inherited value in place: the command line can switch the bypass on but
  // not off.
  if (flags.dangerously_bypass_approvals) {
    ::setenv("QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS", "1", 1);
    // Must follow the mode flag above, so that an explicit mode counts as present. An inherited
    // empty mode also counts, and is later refused as unknown.
    if (!present("QUV_DRIVER_PERMISSION_MODE")) ::setenv("QUV_DRIVER_PERMISSION_MODE", "unrestricted", 1);
  }
  if (flags.capability_manifest) ::setenv("QUV_DRIVER_CAPABILITY_MANIFEST_FILE", flags.capability_manifest->c_str(), 1);
  if (flags.approve_capability_manifest) ::setenv("QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED", "1", 1);
}

velmoran::Result<PermissionMode> start_trusted() {
  if (auto checked = check_startup_authorization(); !checked) return std::unexpected(std::move(checked.error()));
  // The dereference relies on the check having already refused a failed mode; both read the same
  // stored result.
  return *permission_mode_from_env();
}

void warn_if_unrestricted(PermissionMode mode, std::FILE* warnings) {
  if (mode != PermissionMode::unrestricted) return;
  std::fwrite(kUnrestrictedDanger.data(), 1, kUnrestrictedDanger.size(), warnings);
  std::fputc('\n', warnings);
  // Pushes the line out at once, even if the stream is buffered.
  std::fflush(warnings);
}

}  // namespace quv::authorization
