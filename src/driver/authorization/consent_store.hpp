#pragma once

// The runtime's memory of what the user allowed: protected grants made from
// approved consent requests, keyed by the five-part grant key and checked
// for liveness on every lookup; the one-permit prompt gate that puts one
// consent request at a time to the user; and, apart from it, the processes
// the driver launched for each session. Both tables are behind one plain
// lock each, held for one map operation and never across a wait.

#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/authorization/clocks.hpp"
#include "driver/authorization/context.hpp"
#include "driver/authorization/process_fingerprint.hpp"

namespace velmoran::async {
class Semaphore;
}
namespace velmoran::time {
class Clock;
}

namespace quv::authorization {

class ConfirmationProvider;

// What an approval left behind; every copy shares the revoked flag.
struct GrantEvidence {
  std::string request_sha256;
  std::string_view provider_label;
  std::shared_ptr<Latch> revoked = std::make_shared<Latch>();
  std::string grant_id;  // a version-4 UUID
};

// Marks the evidence revoked; it stays so for every copy.
void revoke_grant_evidence(const GrantEvidence& evidence);

// Shared by every consent request of one runtime state; never changed.
struct ConsentContext {
  std::string daemon_instance;  // a version-4 UUID, fresh per runtime state
  std::shared_ptr<std::atomic<std::uint64_t>> request_generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<ConfirmationProvider> provider;  // none: every consent is refused
  // The wall clock of deadlines and the monotonic clock of grant lifetimes.
  std::shared_ptr<const Clocks> clocks = system_clocks();
  // Times the wait for an answer; none: the steady clock on the caller's executor.
  std::shared_ptr<velmoran::time::Clock> timer_clock;
};

ConsentContext make_consent_context(std::shared_ptr<ConfirmationProvider> provider,
                                    std::shared_ptr<const Clocks> clocks = system_clocks(),
                                    std::shared_ptr<velmoran::time::Clock> timer_clock = nullptr);

// Equal only when all five parts are.
struct GrantKey {
  std::string daemon_generation;  // the runtime id, 32 lower-case hex digits
  std::string runtime_session;    // "__quv_runtime_<id>:" and the session text
  std::string transport_session;
  std::string adapter_id;
  std::string scope_digest;
  friend auto operator<=>(const GrantKey&, const GrantKey&) = default;
};

struct ProtectedGrant {
  std::string adapter_id;
  std::string scope_digest;
  GrantEvidence evidence;
  std::optional<std::string> managed_policy_sha256;
  std::optional<std::string> user_policy_sha256;
  Instant granted_at;
  Instant last_used;
  Duration idle_ttl{};
  Duration absolute_ttl{};
  PermissionMode mode = PermissionMode::standard;
};

class ConsentStore {
 public:
  explicit ConsentStore(std::shared_ptr<const ConsentContext> context);
  ConsentStore(const ConsentStore&) = delete;
  ConsentStore& operator=(const ConsentStore&) = delete;
  // Every grant still held is revoked.
  ~ConsentStore();

  [[nodiscard]] const ConsentContext& context() const { return *context_; }
  [[nodiscard]] const std::shared_ptr<const ConsentContext>& shared_context() const { return context_; }
  // One permit: held from the second lookup until the answer is handled.
  [[nodiscard]] velmoran::async::Semaphore& prompt_gate() const { return *gate_; }

  // A copy of the live grant, its last use renewed; one no longer live is
  // removed and revoked.
  std::optional<ProtectedGrant> find(const GrantKey& key, const AuthorizationContext& authorization);
  // Replaces (without revoking) a grant under the key.
  void insert(GrantKey key, ProtectedGrant grant);
  // The removed grant's evidence, revoked.
  std::optional<GrantEvidence> take(const GrantKey& key);
  // Removes and revokes every grant whose runtime-session or transport
  // component is exactly `name`; the evidence copies.
  std::vector<GrantEvidence> end_session(std::string_view name);

 private:
  std::shared_ptr<const ConsentContext> context_;
  std::unique_ptr<velmoran::async::Semaphore> gate_;
  std::mutex mutex_;
  std::map<GrantKey, ProtectedGrant> grants_;
};

// SHA-256 of {"adapter_id","resource"} written canonically, as 64 hex digits.
std::string protected_scope_digest(std::string_view adapter_id, const boost::json::value& resource);
// The session text of a call: the context's public label, else the call's
// session name outside the runtime's namespace, else "compatibility".
std::string consent_session_text(const AuthorizationContext& authorization, std::optional<std::string_view> session);
GrantKey protected_grant_key(const AuthorizationContext& authorization, std::optional<std::string_view> session,
                             std::string_view adapter_id, std::string digest);

std::optional<ProtectedGrant> find_protected_grant(ConsentStore& store, const GrantKey& key,
                                                   const AuthorizationContext& authorization);
void insert_protected_grant(ConsentStore& store, GrantKey key, ProtectedGrant grant);
std::optional<GrantEvidence> take_protected_grant(ConsentStore& store, const AuthorizationContext& authorization,
                                                  std::optional<std::string_view> session,
                                                  std::string_view adapter_id, const boost::json::value& resource);

// The processes the driver launched, by session key, then pid. An inner
// map is never left empty.
class ProcessTerminationTable {
 public:
  void record(const std::string& session, const ProcessFingerprint& fingerprint);
  // A record for the pid, whatever its fingerprint.
  [[nodiscard]] bool has(std::string_view session, std::int64_t pid) const;
  // The record for the fingerprint's pid matches it; one that does not is forgotten.
  bool find(std::string_view session, const ProcessFingerprint& fingerprint);
  // The session's record of that very process.
  void forget(std::string_view session, const ProcessFingerprint& fingerprint);
  // Every record of the session.
  void forget_session(std::string_view session);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::int64_t, ProcessFingerprint>, std::less<>> sessions_;
};

inline void record_consent_grant(ProcessTerminationTable& table, const std::string& session,
                                 const ProcessFingerprint& fingerprint) {
  table.record(session, fingerprint);
}
inline bool has_consent_grant(const ProcessTerminationTable& table, std::string_view session, std::int64_t pid) {
  return table.has(session, pid);
}
inline bool find_consent_grant(ProcessTerminationTable& table, std::string_view session,
                               const ProcessFingerprint& fingerprint) {
  return table.find(session, fingerprint);
}

}  // namespace quv::authorization
