/*
 * Keeps the user's grants in a locked map and decides at each lookup whether a grant still holds.
 * A key is built from the authorization context, the call's session, the adapter and a digest of
 * the resource; the same inputs must be used to find or take a grant as were used to insert it.
 * Ending a grant sets a latch shared by every copy of its evidence, so a holder of an earlier copy
 * can see that it is over. The table of launched processes has its own lock and shares no state
 * with the grants.
 */
#include "driver/authorization/consent_store.hpp"

#include <boost/json/object.hpp>

#include "base/async.hpp"
#include "base/digest.hpp"
#include "base/ids.hpp"
#include "base/json_tree.hpp"

namespace quv::authorization {

using boost::json::object;
using boost::json::value;

// Works on const evidence because the latch is behind a pointer. That pointer must not be null,
// which it is in evidence that has been moved from.
void revoke_grant_evidence(const GrantEvidence& evidence) { evidence.revoked->set(); }

ConsentContext make_consent_context(std::shared_ptr<ConfirmationProvider> provider,
                                    std::shared_ptr<const Clocks> clocks,
                                    std::shared_ptr<velmoran::time::Clock> timer_clock) {
  ConsentContext context;
  // Fresh on each call, so requests of two contexts differ even though both count their
  // generations from 1.
  context.daemon_instance = velmoran::ids::uuid_v4();
  context.provider = std::move(provider);
  context.clocks = std::move(clocks);
  context.timer_clock = std::move(timer_clock);
  return context;
}

ConsentStore::ConsentStore(std::shared_ptr<const ConsentContext> context)
    : context_(std::move(context)), gate_(std::make_unique<velmoran::async::Semaphore>(1)) {}

// Defined here, where the semaphore is a complete type; the header only declares it. No lock is
// taken, so no other call may be running.
ConsentStore::~ConsentStore() {
  for (const auto& [key, grant] : grants_) revoke_grant_evidence(grant.evidence);
}

namespace {

// `find` reads the clock before it takes the lock, so another thread may already have stored a
// later `last_used`. With since = 11 and now = 10 the age is zero, not negative.
Duration elapsed(Instant since, Instant now) { return now > since ? now - since : Duration::zero(); }

// Both limits are strict: a grant with an idle limit of 1800 s is dead at exactly 1800 s. An
// absent policy digest matches only an absent one.
bool live(const ProtectedGrant& g, const AuthorizationContext& a, Instant now) {
  return !g.evidence.revoked->is_set() && elapsed(g.last_used, now) < g.idle_ttl &&
         elapsed(g.granted_at, now) < g.absolute_ttl && g.mode == a.mode &&
         g.managed_policy_sha256 == a.managed_policy_sha256 && g.user_policy_sha256 == a.user_policy_sha256;
}

}  // namespace

std::optional<ProtectedGrant> ConsentStore::find(const GrantKey& key, const AuthorizationContext& authorization) {
  const Instant now = context_->clocks->monotonic();
  std::lock_guard lock(mutex_);
  auto it = grants_.find(key);
  if (it == grants_.end()) return std::nullopt;
  // A failed check is final. A lookup under another mode removes the grant, so going back to the
  // first mode does not bring it back.
  if (!live(it->second, authorization, now)) {
    revoke_grant_evidence(it->second.evidence);
    grants_.erase(it);
    return std::nullopt;
  }
  // Renews only the idle limit; `granted_at` stays, so use cannot stretch the absolute limit.
  it->second.last_used = now;
  return it->second;
}

void ConsentStore::insert(GrantKey key, ProtectedGrant grant) {
  std::lock_guard lock(mutex_);
  grants_.insert_or_assign(std::move(key), std::move(grant));
}

std::optional<GrantEvidence> ConsentStore::take(const GrantKey& key) {
  std::lock_guard lock(mutex_);
  auto it = grants_.find(key);
  if (it == grants_.end()) return std::nullopt;
  // Moved out first, because erasing destroys the map's element; the latch is then set through the
  // local copy.
  GrantEvidence evidence = std::move(it->second.evidence);
  grants_.erase(it);
  revoke_grant_evidence(evidence);
  return evidence;
}

// The name is compared with whole components. For a key with session "__quv_runtime_<id>:a" and
// transport "a", the name "a" matches by the transport alone.
std::vector<GrantEvidence> ConsentStore::end_session(std::string_view name) {
  std::vector<GrantEvidence> ended;
  std::lock_guard lock(mutex_);
  for (auto it = grants_.begin(); it != grants_.end();) {
    if (it->first.runtime_session != name && it->first.transport_session != name) {
      ++it;
      continue;
    }
    // Must come before the move below, which leaves the map's latch pointer null.
    revoke_grant_evidence(it->second.evidence);
    ended.push_back(std::move(it->second.evidence));
    it = grants_.erase(it);
  }
  return ended;
}

// Sorting makes the digest independent of member order, and the adapter id keeps equal resources
// of two adapters apart.
std::string protected_scope_digest(std::string_view adapter_id, const value& resource) {
  return velmoran::digest::sha256_hex(
      velmoran::json::write_sorted(value(object{{"adapter_id", adapter_id}, {"resource", resource}})));
}

std::string consent_session_text(const AuthorizationContext& a, std::optional<std::string_view> session) {
  if (a.public_session) return *a.public_session;
  if (session) {
    // Only this runtime's own prefix is cut off; any other name is kept whole.
    const std::string own = runtime_session_namespace(a.runtime_id);
    return std::string(session->starts_with(own) ? session->substr(own.size()) : *session);
  }
  return "compatibility";
}

GrantKey protected_grant_key(const AuthorizationContext& a, std::optional<std::string_view> session,
                             std::string_view adapter_id, std::string digest) {
  std::string text = consent_session_text(a, session);
  std::string transport = a.transport_session ? *a.transport_session : text;
  // The prefix goes back on here, so a session passed with or without it gives the same key.
  return {a.runtime_id, runtime_session_namespace(a.runtime_id) + text, std::move(transport), std::string(adapter_id),
          std::move(digest)};
}

std::optional<ProtectedGrant> find_protected_grant(ConsentStore& store, const GrantKey& key,
                                                   const AuthorizationContext& authorization) {
  return store.find(key, authorization);
}

void insert_protected_grant(ConsentStore& store, GrantKey key, ProtectedGrant grant) {
  store.insert(std::move(key), std::move(grant));
}

std::optional<GrantEvidence> take_protected_grant(ConsentStore& store, const AuthorizationContext& authorization,
                                                  std::optional<std::string_view> session,
                                                  std::string_view adapter_id, const value& resource) {
  return store.take(
      protected_grant_key(authorization, session, adapter_id, protected_scope_digest(adapter_id, resource)));
}

void ProcessTerminationTable::record(const std::string& session, const ProcessFingerprint& fingerprint) {
  std::lock_guard lock(mutex_);
  // Creates the session's map if needed and fills it in the same step. A newer record for a pid
  // replaces the older.
  sessions_[session].insert_or_assign(fingerprint.pid, fingerprint);
}

bool ProcessTerminationTable::has(std::string_view session, std::int64_t pid) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session);
  return it != sessions_.end() && it->second.contains(pid);
}

// Not a plain query. With {pid 10, start 5} recorded, asking for {10, 6} returns false and drops
// the record.
bool ProcessTerminationTable::find(std::string_view session, const ProcessFingerprint& fingerprint) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return false;
  auto record = it->second.find(fingerprint.pid);
  if (record != it->second.end() && same_process(record->second, fingerprint)) return true;
  if (record != it->second.end()) it->second.erase(record);
  if (it->second.empty()) sessions_.erase(it);
  return false;
}

// Unlike `find`, this leaves a record of a different process with the same pid in place.
void ProcessTerminationTable::forget(std::string_view session, const ProcessFingerprint& fingerprint) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  if (auto record = it->second.find(fingerprint.pid);
      record != it->second.end() && same_process(record->second, fingerprint)) {
    it->second.erase(record);
  }
  if (it->second.empty()) sessions_.erase(it);
}

void ProcessTerminationTable::forget_session(std::string_view session) {
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(session); it != sessions_.end()) sessions_.erase(it);
}

}  // namespace quv::authorization
