#pragma once

// The process's permission mode and the trusted-startup rules: the mode,
// the bypass, the manifest approval and the managed switch all come from
// the environment (the serve command turns its flags into these variables
// before anything reads them), and a serving entry point refuses to start
// on the first rule that fails.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "driver/policy/permission_mode.hpp"

namespace quv::authorization {

using policy::PermissionMode;
using policy::permission_mode_name;

// A startup rule that failed; `message()` is what the operator is shown.
struct StartupPolicyError {
  enum class Kind : std::uint8_t {
    missing_danger_acknowledgement,
    unexpected_danger_acknowledgement,
    missing_session_policy,
    missing_session_policy_approval,
    unexpected_session_policy,
    unrestricted_disabled,
    unknown,
  };
  Kind kind;
  std::string mode;  // the unknown mode's text, unchanged
  [[nodiscard]] std::string message() const;
};

// The value trimmed of white space and lower-cased in ASCII is "1", "on",
// "yes" or "true".
bool truthy(std::string_view value);
// The variable's value is valid UTF-8 and truthy.
bool env_flag_enabled(const char* variable);

// The mode named by QUV_DRIVER_PERMISSION_MODE's text (exactly: "standard",
// "bounded" or "autonomous", "unrestricted" or "yolo"; absent: standard)
// with the truthiness of QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS, which
// unrestricted needs and every other mode refuses.
std::expected<PermissionMode, StartupPolicyError> read_permission_mode(std::optional<std::string_view> mode,
                                                                       std::optional<std::string_view> bypass);

// The process's startup mode, read from the environment once: the mode or
// the rule's message.
const velmoran::Result<PermissionMode>& permission_mode_from_env();

// QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED is truthy, or else its deprecated
// QUV_DRIVER_SESSION_POLICY_APPROVED.
bool manifest_approval_from_env();
// QUV_DRIVER_DISABLE_UNRESTRICTED is truthy.
bool unrestricted_disabled_by_admin();
// QUV_DRIVER_CAPABILITY_MANIFEST_FILE or QUV_DRIVER_SESSION_POLICY_FILE is
// present, whatever its value.
bool capability_manifest_configured();

// The recorded load failure of the process's managed tool policy ("managed
// policy: ..."), else of its user policy ("user policy: ..."), else none.
std::optional<std::string> policy_load_error();

// The trusted-startup rules in order: both policies load (managed first),
// the startup mode is valid and not a disabled unrestricted, a configured
// manifest is approved and an approval has a manifest, the environment's
// manifest loads, and in bounded mode it has both lifetimes and is still
// valid. The first failing rule's text.
velmoran::Result<void> check_startup_authorization();

// The authorization flags of the `serve` command.
struct ServeAuthorizationFlags {
  std::optional<std::string> permission_mode;     // --permission-mode <mode>
  bool dangerously_bypass_approvals = false;      // --dangerously-bypass-approvals
  std::optional<std::string> capability_manifest;  // --capability-manifest <path>
  bool approve_capability_manifest = false;       // --approve-capability-manifest
};

// Sets the variables the flags stand for, so a flag wins over an inherited
// value; the bypass alone also selects unrestricted when no mode is given
// or inherited. Must run before anything reads the startup mode.
void apply_serve_authorization_flags(const ServeAuthorizationFlags& flags);

// What a serving entry point writes to standard error when it starts
// unrestricted.
inline constexpr std::string_view kUnrestrictedDanger =
    "DANGER: Quv Driver is running in unrestricted mode. Runtime approval prompts are disabled; prompt injection or "
    "unintended input may act with every capability allowed by the built-in, managed, and user policy ceilings. Use "
    "only in a disposable or fully trusted environment.";

// The check as a serving entry point runs it: the startup mode when every
// rule passes.
velmoran::Result<PermissionMode> start_trusted();

// The danger line and a line feed, written to `warnings` in unrestricted
// mode once the entry point has nothing left to refuse.
void warn_if_unrestricted(PermissionMode mode, std::FILE* warnings);

}  // namespace quv::authorization
