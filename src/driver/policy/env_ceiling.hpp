#pragma once

// The runtime authorization ceiling the environment gives: the one startup
// permission mode, and the digests of the user and the managed policy the
// ceiling is bound to. The slots are read user first; a failed user policy
// leaves the managed slot unread.

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/result.hpp"
#include "driver/policy/permission_mode.hpp"

namespace quv::policy {

// A lifetime in whole seconds and nanoseconds, compared in that order.
struct Lifetime {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const Lifetime&, const Lifetime&) = default;
  [[nodiscard]] bool zero() const { return seconds == 0 && nanos == 0; }
};

struct RuntimeAuthorizationCeiling {
  std::optional<std::string> user_policy_sha256;
  std::optional<std::string> managed_policy_sha256;
  std::optional<Lifetime> max_session_ttl;
  std::optional<Lifetime> max_idle_ttl;
  std::set<PermissionMode> allowed_modes;
  bool unrestricted_acknowledged = false;
  // Trusted hosts may open sessions in a mode of their own.
  bool session_mode_delegation_enabled = false;
};

// Exactly `mode`, acknowledged when it is unrestricted, no lifetime
// ceilings, no delegation; or the failure text of the first policy slot
// that failed to load.
velmoran::Result<RuntimeAuthorizationCeiling> build_env_authorization_ceiling(PermissionMode mode);

}  // namespace quv::policy
