#pragma once

// Sessions a trusted host opens in a permission mode of their own, within
// the runtime's ceiling: each gets an authorization context bound to its
// public and transport session, one action connection and one host lease,
// kept in the ceiling's table of live contexts until it is revoked, ends
// by time, or its session ends.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "driver/authorization/ceiling.hpp"

namespace quv::authorization {

enum class SessionAuthorizationError : std::uint8_t {
  runtime_stopping,             // 0
  delegation_disabled,          // 1
  mode_outside_ceiling,         // 2
  unrestricted_unacknowledged,  // 3
  other_generation,             // 4
  connection_not_owned,         // 5
  connection_bound,             // 6
  session_bound,                // 7
  no_live_context,              // 8
  binding_mismatch,             // 9
  context_expired,              // 10
  lifetimes_outside_ceiling,    // 11
  bounded_requires_manifest,    // 12
  manifest_invalid_for_mode,    // 13
};

std::string_view session_authorization_message(SessionAuthorizationError error);

struct TrustedSessionRequest {
  std::string public_session;
  std::string transport_session;
  policy::Lifetime ttl;
  policy::Lifetime idle_ttl;
  std::shared_ptr<const CapabilityManifest> manifest;
  PermissionMode mode = PermissionMode::standard;
};

struct HostLease {
  Id128 id;
  Id128 generation;
};

struct ActionConnection {
  Id128 id;
  Id128 generation;
  Id128 lease;  // the host lease that owns it
};

// The runtime a trusted session is opened on.
struct OwningRuntime {
  std::shared_ptr<const void> runtime;  // held by every session opened on it
  std::function<bool()> accepting_sessions;
  std::shared_ptr<DaemonAuthorizationCeiling> ceiling;
  std::shared_ptr<const Clocks> clocks = system_clocks();
  // The namespace of its sessions: the contexts carry it, so the grants
  // made under them end with those sessions.
  std::string runtime_id;
};

// A live trusted session. Dropping the last reference revokes its
// connection's context and every context of its host lease.
class TrustedSession {
 public:
  TrustedSession(const TrustedSession&) = delete;
  TrustedSession& operator=(const TrustedSession&) = delete;
  ~TrustedSession();

  [[nodiscard]] const std::string& public_session() const { return public_session_; }
  [[nodiscard]] const HostLease& host_lease() const { return lease_; }
  [[nodiscard]] const ActionConnection& connection() const { return connection_; }
  [[nodiscard]] const std::shared_ptr<AuthorizationContext>& context() const { return context_; }
  [[nodiscard]] const std::shared_ptr<DaemonAuthorizationCeiling>& ceiling() const { return ceiling_; }

 private:
  friend std::expected<std::shared_ptr<TrustedSession>, SessionAuthorizationError> authorize_trusted_session(
      const OwningRuntime&, TrustedSessionRequest, HostLease, ActionConnection);
  TrustedSession() = default;

  std::string public_session_;
  HostLease lease_;
  ActionConnection connection_;
  std::shared_ptr<const void> runtime_;
  std::shared_ptr<DaemonAuthorizationCeiling> ceiling_;
  std::shared_ptr<AuthorizationContext> context_;
};

// A new host lease and action connection of the ceiling's generation, then
// the checks in order; the first that fails is the error.
std::expected<std::shared_ptr<TrustedSession>, SessionAuthorizationError> authorize_trusted_session(
    const OwningRuntime& owner, TrustedSessionRequest request);
// The same on a given lease and connection.
std::expected<std::shared_ptr<TrustedSession>, SessionAuthorizationError> authorize_trusted_session(
    const OwningRuntime& owner, TrustedSessionRequest request, HostLease lease, ActionConnection connection);

// The live context of a connection bound to these sessions. A context found
// ended is removed (error 10).
std::expected<std::shared_ptr<AuthorizationContext>, SessionAuthorizationError> resolve_connection_context(
    DaemonAuthorizationCeiling& ceiling, const ActionConnection& connection, std::string_view public_session,
    std::string_view transport_session);

// Removes and ends the connection's context, if it is of this ceiling.
void revoke_connection_context(DaemonAuthorizationCeiling& ceiling, const ActionConnection& connection);

// Removes and ends every lapsed context of the table.
void purge_expired_contexts(DaemonAuthorizationCeiling& ceiling);

}  // namespace quv::authorization
