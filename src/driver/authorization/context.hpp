#pragma once

// The authority a call runs under, and whether it is still in force: its
// deadline, its idle lifetime, its latches and the capability manifest it
// carries. Copies share the latches and the last activity, so revoking or
// idling out one copy ends them all; nothing ever clears a latch.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "driver/authorization/clocks.hpp"
#include "driver/authorization/manifest.hpp"
#include "driver/authorization/session_namespace.hpp"
#include "driver/policy/permission_mode.hpp"

namespace quv::authorization {

using policy::PermissionMode;

struct AuthorizationContext {
  // The runtime's id as 32 lowercase hexadecimal digits: the namespace of
  // the sessions it creates.
  std::string runtime_id;
  PermissionMode mode = PermissionMode::standard;
  std::shared_ptr<Latch> ended = std::make_shared<Latch>();  // revoked or purged
  std::optional<UnixMillis> absolute_deadline;               // wall clock, as reported
  std::optional<Instant> monotonic_deadline;
  std::optional<Duration> idle_lifetime;
  std::shared_ptr<ActivityStamp> last_activity;  // the idle limit needs all three
  std::shared_ptr<Latch> idle_latch;
  std::shared_ptr<const CapabilityManifest> manifest;
  // The one session it covers, and the connection that session came on.
  std::optional<std::string> public_session;
  std::optional<std::string> transport_session;
  // Imposed on the sessions it creates.
  std::optional<std::uint64_t> session_idle_ttl_secs;
  Id128 daemon_generation;
  std::optional<std::string> user_policy_sha256, managed_policy_sha256;
  bool host_lease_bound = false;
  Id128 host_lease_id;
  std::shared_ptr<const Clocks> clocks = system_clocks();

  [[nodiscard]] bool idles() const { return idle_lifetime && last_activity && idle_latch; }
  // Neither a deadline nor an idle lifetime nor a manifest: no clock to
  // read, only the latch (most calls' contexts).
  [[nodiscard]] bool untimed() const { return !monotonic_deadline && !idles() && !manifest; }
};

// The checks below on the context's clocks; the common untimed case is
// answered inline.
bool context_lapsed_on_clocks(const AuthorizationContext& context);
std::optional<std::string> context_in_force_on_clocks(const AuthorizationContext& context);

// Ended: the latch is set, the deadline is reached, or the idle gap is at
// least the idle lifetime (which then sets the idle latch).
inline bool authorization_context_lapsed(const AuthorizationContext& context) {
  return context.untimed() ? context.ended->is_set() : context_lapsed_on_clocks(context);
}

// The check before every call: the context has not lapsed, its manifest is
// still valid, and the call counts as activity of both. None, or the
// sentence the call is refused with.
inline std::optional<std::string> session_manifest_in_force(const AuthorizationContext& context) {
  if (context.untimed() && !context.ended->is_set()) return std::nullopt;
  return context_in_force_on_clocks(context);
}

}  // namespace quv::authorization
