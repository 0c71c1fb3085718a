#include "driver/authorization/trusted_session.hpp"

#include <chrono>

namespace quv::authorization {

namespace {

using E = SessionAuthorizationError;

// Under the table lock.
void purge_locked(DaemonAuthorizationCeiling& ceiling) {
  std::erase_if(ceiling.contexts, [](const auto& entry) {
    if (!authorization_context_lapsed(*entry.second)) return false;
    entry.second->ended->set();
    return true;
  });
}

Duration steady(const policy::Lifetime& l) {
  using namespace std::chrono;
  constexpr auto kMaxSeconds = duration_cast<seconds>(Duration::max()).count() - 1;
  if (l.seconds >= static_cast<std::uint64_t>(kMaxSeconds)) return Duration::max();
  return duration_cast<Duration>(seconds(l.seconds) + nanoseconds(l.nanos));
}

UnixMillis millis(const policy::Lifetime& l) { return static_cast<UnixMillis>(l.seconds) * 1000 + l.nanos / 1'000'000; }

Instant plus(Instant at, Duration d) { return Instant::max() - at < d ? Instant::max() : at + d; }

}  // namespace

std::string_view session_authorization_message(SessionAuthorizationError error) {
  switch (error) {
    case E::runtime_stopping: return "the owning runtime is not accepting new sessions";
    case E::delegation_disabled: return "trusted per-session mode delegation is not enabled for this daemon";
    case E::mode_outside_ceiling: return "the requested session mode is outside the daemon authorization ceiling";
    case E::unrestricted_unacknowledged: return "unrestricted session mode lacks trusted launch-time risk acceptance";
    case E::other_generation: return "the trusted host or action connection belongs to another daemon generation";
    case E::connection_not_owned: return "the action connection is not owned by this trusted host lease";
    case E::connection_bound: return "the action connection already has an authorization context";
    case E::session_bound: return "the public or transport session is already bound to a live authorization context";
    case E::no_live_context: return "the action connection has no live authorization context";
    case E::binding_mismatch: return "the public or transport session does not match the bound authorization context";
    case E::context_expired: return "the authorization context expired";
    case E::lifetimes_outside_ceiling: return "session and idle TTLs must be non-zero and within the daemon ceiling";
    case E::bounded_requires_manifest: return "bounded mode requires an immutable capability manifest";
    case E::manifest_invalid_for_mode: return "the capability manifest is invalid for the selected permission mode";
  }
  return {};
}

TrustedSession::~TrustedSession() {
  revoke_connection_context(*ceiling_, connection_);
  if (lease_.generation != ceiling_->daemon_generation) return;
  std::lock_guard lock(ceiling_->contexts_mutex);
  std::erase_if(ceiling_->contexts, [&](const auto& entry) {
    const auto& c = *entry.second;
    if (!c.host_lease_bound || c.host_lease_id != lease_.id) return false;
    c.ended->set();
    return true;
  });
}

std::expected<std::shared_ptr<TrustedSession>, SessionAuthorizationError> authorize_trusted_session(
    const OwningRuntime& owner, TrustedSessionRequest request) {
  const Id128 generation = owner.ceiling->daemon_generation;
  const HostLease lease{random_id128(), generation};
  const ActionConnection connection{random_id128(), generation, lease.id};
  return authorize_trusted_session(owner, std::move(request), lease, connection);
}

std::expected<std::shared_ptr<TrustedSession>, SessionAuthorizationError> authorize_trusted_session(
    const OwningRuntime& owner, TrustedSessionRequest request, HostLease lease, ActionConnection connection) {
  if (!owner.accepting_sessions()) return std::unexpected(E::runtime_stopping);
  DaemonAuthorizationCeiling& ceiling = *owner.ceiling;
  if (!ceiling.session_mode_delegation_enabled) return std::unexpected(E::delegation_disabled);
  if (lease.generation != ceiling.daemon_generation || connection.generation != ceiling.daemon_generation) {
    return std::unexpected(E::other_generation);
  }
  if (connection.lease != lease.id) return std::unexpected(E::connection_not_owned);
  if (!ceiling.allowed_modes.contains(request.mode)) return std::unexpected(E::mode_outside_ceiling);
  if (request.mode == PermissionMode::unrestricted && !ceiling.unrestricted_acknowledged) {
    return std::unexpected(E::unrestricted_unacknowledged);
  }
  if (request.ttl.zero() || request.idle_ttl.zero() || !ceiling.max_session_ttl || !ceiling.max_idle_ttl ||
      request.ttl > *ceiling.max_session_ttl || request.idle_ttl > *ceiling.max_idle_ttl ||
      request.idle_ttl > request.ttl) {
    return std::unexpected(E::lifetimes_outside_ceiling);
  }
  const bool bounded = request.mode == PermissionMode::bounded;
  if (bounded && !request.manifest) return std::unexpected(E::bounded_requires_manifest);
  if (request.manifest && require_bounded_manifest_validity(*request.manifest, bounded)) {
    return std::unexpected(E::manifest_invalid_for_mode);
  }

  auto context = std::make_shared<AuthorizationContext>();
  {
    std::lock_guard lock(ceiling.contexts_mutex);
    purge_locked(ceiling);
    if (ceiling.contexts.contains(connection.id)) return std::unexpected(E::connection_bound);
    for (const auto& [id, live] : ceiling.contexts) {
      if (live->public_session == request.public_session || live->transport_session == request.transport_session) {
        return std::unexpected(E::session_bound);
      }
    }
    const Instant now = owner.clocks->monotonic();
    const std::int64_t wall = owner.clocks->wall();
    context->runtime_id = owner.runtime_id;
    context->mode = request.mode;
    context->absolute_deadline = static_cast<UnixMillis>(std::max<std::int64_t>(wall, 0)) + millis(request.ttl);
    context->monotonic_deadline = plus(now, steady(request.ttl));
    context->idle_lifetime = steady(request.idle_ttl);
    context->last_activity = std::make_shared<ActivityStamp>(now);
    context->idle_latch = std::make_shared<Latch>();
    context->manifest = std::move(request.manifest);
    context->public_session = request.public_session;
    context->transport_session = request.transport_session;
    context->daemon_generation = ceiling.daemon_generation;
    context->user_policy_sha256 = ceiling.user_policy_sha256;
    context->managed_policy_sha256 = ceiling.managed_policy_sha256;
    context->host_lease_bound = true;
    context->host_lease_id = lease.id;
    context->clocks = owner.clocks;
    ceiling.contexts.emplace(connection.id, context);
  }
  auto resolved = resolve_connection_context(ceiling, connection, request.public_session, request.transport_session);
  if (!resolved) {
    // A context left behind would bind its sessions until it lapsed, so a
    // retry would find them taken: it goes with the failure.
    std::lock_guard lock(ceiling.contexts_mutex);
    if (auto at = ceiling.contexts.find(connection.id); at != ceiling.contexts.end() && at->second == context) {
      ceiling.contexts.erase(at);
    }
    context->ended->set();
    return std::unexpected(resolved.error());
  }
  std::shared_ptr<TrustedSession> session(new TrustedSession());
  session->public_session_ = std::move(request.public_session);
  session->lease_ = lease;
  session->connection_ = connection;
  session->runtime_ = owner.runtime;
  session->ceiling_ = owner.ceiling;
  session->context_ = std::move(*resolved);
  return session;
}

std::expected<std::shared_ptr<AuthorizationContext>, SessionAuthorizationError> resolve_connection_context(
    DaemonAuthorizationCeiling& ceiling, const ActionConnection& connection, std::string_view public_session,
    std::string_view transport_session) {
  if (connection.generation != ceiling.daemon_generation) return std::unexpected(E::other_generation);
  std::lock_guard lock(ceiling.contexts_mutex);
  auto at = ceiling.contexts.find(connection.id);
  if (at == ceiling.contexts.end()) return std::unexpected(E::no_live_context);
  auto context = at->second;
  if (context->daemon_generation != ceiling.daemon_generation) return std::unexpected(E::other_generation);
  if (authorization_context_lapsed(*context)) {
    context->ended->set();
    ceiling.contexts.erase(at);
    return std::unexpected(E::context_expired);
  }
  if (context->public_session != public_session || context->transport_session != transport_session) {
    return std::unexpected(E::binding_mismatch);
  }
  return context;
}

void revoke_connection_context(DaemonAuthorizationCeiling& ceiling, const ActionConnection& connection) {
  if (connection.generation != ceiling.daemon_generation) return;
  std::lock_guard lock(ceiling.contexts_mutex);
  auto at = ceiling.contexts.find(connection.id);
  if (at == ceiling.contexts.end()) return;
  at->second->ended->set();
  ceiling.contexts.erase(at);
}

void purge_expired_contexts(DaemonAuthorizationCeiling& ceiling) {
  std::lock_guard lock(ceiling.contexts_mutex);
  purge_locked(ceiling);
}

}  // namespace quv::authorization
