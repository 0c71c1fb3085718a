#include "driver/sessions/registry.hpp"

#include <time.h>

#include <algorithm>

#include "base/log.hpp"
#include "driver/authorization/session_namespace.hpp"

namespace quv::sessions {

namespace {

// How long a cleanup run may hold its key before the next caller warns
// that a hook does not return.
constexpr auto kWedgedCleanupWarning = std::chrono::seconds(30);
// How long a call waits for a cleanup another caller is running (a closing
// connection's, mostly) before it is told to retry.
constexpr auto kCleanupRunWait = std::chrono::seconds(5);

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <class Set>
bool contains(const Set& set, std::string_view key) {
  return set.find(key) != set.end();
}

template <class Set>
void erase_key(Set& set, std::string_view key) {
  if (auto it = set.find(key); it != set.end()) set.erase(it);
}

Duration non_negative(Instant later, Instant earlier) {
  return later > earlier ? std::chrono::duration_cast<Duration>(later - earlier) : Duration::zero();
}

}  // namespace

std::string runtime_key_prefix(std::string_view runtime_id) {
  return authorization::runtime_session_namespace(runtime_id);
}

std::string_view public_session_label(std::string_view key) {
  constexpr std::size_t kIdLength = 32;
  if (!key.starts_with(kRuntimeKeyPrefix)) return key;
  std::string_view rest = key.substr(kRuntimeKeyPrefix.size());
  if (rest.size() <= kIdLength || rest[kIdLength] != ':') return key;
  if (!std::all_of(rest.begin(), rest.begin() + kIdLength, is_hex)) return key;
  return rest.substr(kIdLength + 1);
}

bool is_sessionless(std::string_view key) { return key.empty() || key == "default"; }

std::string_view client_kind_name(ClientKind kind) {
  switch (kind) {
    case ClientKind::cli: return "cli";
    case ClientKind::direct: return "direct";
    case ClientKind::mcp: return "mcp";
    case ClientKind::python_sdk: return "python_sdk";
    case ClientKind::typescript_sdk: return "typescript_sdk";
  }
  return "direct";
}

std::pair<TransportKind, ClientKind> transport_and_client_of(std::string_view transport) {
  const TransportKind kind = engine::transport_kind_of(transport);
  switch (kind) {
    case TransportKind::mcp_http:
    case TransportKind::mcp_stdio: return {kind, ClientKind::mcp};
    case TransportKind::cli: return {kind, ClientKind::cli};
    case TransportKind::daemon: break;
  }
  return {TransportKind::daemon, ClientKind::direct};
}

// ---- callback registries ----

template <class T>
std::uint64_t Registry::Callbacks<T>::add(T value) {
  std::lock_guard lock(mutex);
  entries[++next] = std::make_shared<const T>(std::move(value));
  return next;
}

template <class T>
void Registry::Callbacks<T>::remove(std::uint64_t id) {
  std::shared_ptr<const T> dropped;  // dropped after the lock, so its captures may call back
  std::lock_guard lock(mutex);
  if (auto it = entries.find(id); it != entries.end()) {
    dropped = std::move(it->second);
    entries.erase(it);
  }
}

template <class T>
std::vector<std::shared_ptr<const T>> Registry::Callbacks<T>::copy() const {
  std::lock_guard lock(mutex);
  std::vector<std::shared_ptr<const T>> out;
  out.reserve(entries.size());
  for (const auto& [id, entry] : entries) out.push_back(entry);
  return out;
}

namespace {

Instant coarse_now() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return std::chrono::steady_clock::now();
  return Instant(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace

Registry::Registry() : now_([] { return std::chrono::steady_clock::now(); }), stamp_(&coarse_now) {}

Registry::Registry(Now now) : now_(now), stamp_(std::move(now)) {}

std::uint64_t Registry::register_session_end_hook(std::string name, SessionEndHook hook) {
  std::lock_guard lock(cleanup_hooks_mutex_);
  const std::uint64_t id = ++next_cleanup_id_;
  cleanup_hooks_[id] = CleanupEntry{id, std::move(name), std::make_shared<const SessionEndHook>(std::move(hook))};
  return id;
}

void Registry::unregister_cleanup_hook(std::uint64_t id) {
  std::optional<CleanupEntry> dropped;
  std::lock_guard lock(cleanup_hooks_mutex_);
  if (auto it = cleanup_hooks_.find(id); it != cleanup_hooks_.end()) {
    dropped = std::move(it->second);
    cleanup_hooks_.erase(it);
  }
}

std::uint64_t Registry::register_session_start_hook(SessionStartHook hook) {
  return revival_observers_.add(std::move(hook));
}
void Registry::unregister_session_start_hook(std::uint64_t id) { revival_observers_.remove(id); }
std::uint64_t Registry::register_cursor_provider(CursorProvider provider) {
  return cursor_providers_.add(std::move(provider));
}
void Registry::unregister_cursor_provider(std::uint64_t id) { cursor_providers_.remove(id); }
std::uint64_t Registry::register_recording_provider(RecordingProvider provider) {
  return recording_providers_.add(std::move(provider));
}
void Registry::unregister_recording_provider(std::uint64_t id) { recording_providers_.remove(id); }

void Registry::install_session_end_observer(SessionEndObserver observer) {
  std::lock_guard lock(end_observer_mutex_);
  if (!end_observer_) end_observer_ = std::make_shared<const SessionEndObserver>(std::move(observer));
}

// ---- helpers under the ended-sessions lock ----

bool Registry::orphaned_by_closed_transport(std::string_view key, std::string_view transport) const {
  auto it = ended_.find(key);
  if (it == ended_.end() || !it->second.owner) return false;
  const std::string& owner = *it->second.owner;
  if (owner == key || owner == transport) return false;
  std::lock_guard lock(closed_mutex_);
  return contains(closed_transports_, owner);
}

bool Registry::session_adoptable(std::string_view key, std::string_view transport) const {
  if (!orphaned_by_closed_transport(key, transport)) return false;
  std::lock_guard lock(user_ended_mutex_);
  return !contains(user_ended_, key);
}

bool Registry::cleanup_pending(std::string_view key) const {
  std::lock_guard lock(cleanup_records_mutex_);
  return contains(cleanup_records_, key);
}

bool Registry::revive_blocked_by_owner(std::string_view key, std::string_view owner) const {
  auto it = ended_.find(key);
  if (it == ended_.end()) return false;
  const auto& recorded = it->second.owner;
  if (!recorded) return owner != key;
  std::lock_guard lock(closed_mutex_);
  const bool closed = contains(closed_transports_, *recorded);
  if (*recorded == owner) return closed;
  if (*recorded == key) return true;
  return !closed;
}

bool Registry::transport_still_referenced(std::string_view transport) const {
  for (const auto& [key, tomb] : ended_) {
    if (key != transport && tomb.owner == transport) return true;
  }
  for (const auto& [key, record] : live_) {
    if (key != transport && record.owner_transport == transport) return true;
  }
  return false;
}

void Registry::forget_ended_session(std::string_view key) {
  {
    std::lock_guard lock(user_ended_mutex_);
    erase_key(user_ended_, key);
  }
  auto it = ended_.find(key);
  if (it == ended_.end()) return;
  std::optional<std::string> owner = std::move(it->second.owner);
  ended_.erase(it);
  if (owner && !transport_still_referenced(*owner)) {
    std::lock_guard lock(closed_mutex_);
    erase_key(closed_transports_, *owner);
  }
}

// ---- the ended-sessions table ----

bool Registry::session_table_contains(std::string_view key) const {
  std::lock_guard lock(ended_mutex_);
  return contains(ended_, key);
}

bool Registry::ended_for_idleness(std::string_view key) const {
  std::lock_guard lock(ended_mutex_);
  if (!ended_.contains(key)) return false;
  std::lock_guard revivable(revivable_mutex_);
  return contains(revivable_, key);
}

bool Registry::session_key_admitted(std::string_view key, std::string_view transport) const {
  std::lock_guard lock(ended_mutex_);
  auto it = ended_.find(key);
  if (it == ended_.end()) return false;
  if (session_adoptable(key, transport)) return true;
  if (it->second.owner != transport) return false;
  std::lock_guard revivable(revivable_mutex_);
  return contains(revivable_, key);
}

// ---- calls ----

std::expected<std::string, SessionFailure> Registry::resolve_call_session(const CallSession& call) {
  if (is_sessionless(call.key)) return std::unexpected(SessionFailure::ended);
  // Whether an ended key may come back is asked (and its owed cleanup run,
  // with no lock held) only once the key is found ended.
  std::optional<bool> revive;
  // Room made for this call that other calls took first, before it gives up.
  int contested = 0;
  for (;;) {
    std::optional<Eviction> evict;
    if (auto admitted = admit_call(call, revive, evict)) return std::move(*admitted);
    if (evict) {
      if (!evict_session(*evict) && ++contested > 8) return std::unexpected(SessionFailure::too_many_sessions);
      continue;
    }
    revive = session_key_admitted(call.key, call.transport);
    if (!*revive) continue;
    const std::string key(call.key);
    const CleanupRunResult run = run_session_cleanup(key);
    // The next command on a fresh connection often meets the hooks its last
    // one's close is still running: their end, not a refusal, is its answer.
    if (!run.complete && !(run.already_running && await_cleanup_run(key, kCleanupRunWait))) {
      return std::unexpected(SessionFailure::cleanup_incomplete);
    }
  }
}

std::optional<std::expected<std::string, SessionFailure>> Registry::admit_call(const CallSession& call,
                                                                               std::optional<bool> revive,
                                                                               std::optional<Eviction>& evict) {
  const Instant now = stamp_();
  bool tombstone = false;
  {
    std::lock_guard ended(ended_mutex_);
    // The revivable set changes only under the ended lock and only for a key
    // with a tombstone: a key that has none needs neither.
    std::unique_lock<std::mutex> revivable;
    if (auto it = ended_.find(call.key); it != ended_.end()) {
      if (!revive) return std::nullopt;
      if (!*revive) return std::unexpected(SessionFailure::ended);
      revivable = std::unique_lock(revivable_mutex_);
      const bool owner_revives = contains(revivable_, call.key) && it->second.owner == call.transport;
      if (!owner_revives && !session_adoptable(call.key, call.transport)) {
        return std::unexpected(SessionFailure::ended);
      }
      if (cleanup_pending(call.key)) return std::unexpected(SessionFailure::cleanup_incomplete);
      tombstone = true;
    }
    std::lock_guard live(live_mutex_);
    auto it = live_.find(call.key);
    if (it != live_.end()) {
      if (it->second.owner_transport != call.transport) {
        // A command-line connection holds a session for its one call only:
        // the next command may come before the daemon has seen the last one
        // close, and takes the idle session over.
        const bool handed_over = it->second.transport == TransportKind::cli && it->second.in_flight == 0 &&
                                 engine::transport_kind_of(call.transport) == TransportKind::cli;
        if (!handed_over) return std::unexpected(static_cast<SessionFailure>(it->second.transport));
        it->second.owner_transport = std::string(call.transport);
      }
      if (it->second.pending_end) return std::unexpected(SessionFailure::ending);
    } else {
      SessionRecord record;
      std::tie(record.transport, record.client_kind) = transport_and_client_of(call.transport);
      const auto same_kind = [&](const auto& entry) { return entry.second.transport == record.transport; };
      if (static_cast<std::size_t>(std::ranges::count_if(live_, same_kind)) >= engine::kLiveSessionsPerTransportKind) {
        evict = eviction_for(record.transport);
        if (!evict) return std::unexpected(SessionFailure::too_many_sessions);
        return std::nullopt;
      }
      record.owner_transport = std::string(call.transport);
      if (call.label) record.public_label = std::string(*call.label);
      record.created_at = now_();
      record.idle_ttl = call.idle_ttl;
      record.implicit = call.implicit;
      it = live_.emplace(std::string(call.key), std::move(record)).first;
    }
    if (call.idle_ttl) it->second.idle_ttl = call.idle_ttl;
    ++it->second.in_flight;
    it->second.last_activity = now;
    if (tombstone) {
      forget_ended_session(call.key);
      erase_key(revivable_, call.key);
    }
  }
  std::string key(call.key);
  if (tombstone) notify_session_revived(key, call.transport);
  return key;
}

std::optional<Registry::Eviction> Registry::eviction_for(TransportKind kind) const {
  const std::pair<const std::string, SessionRecord>* oldest = nullptr;
  for (const auto& entry : live_) {
    const SessionRecord& r = entry.second;
    if (r.transport != kind || !r.implicit || r.in_flight > 0 || r.pending_end) continue;
    if (!oldest || r.last_activity < oldest->second.last_activity) oldest = &entry;
  }
  if (!oldest) return std::nullopt;
  return Eviction{oldest->first, oldest->second.owner_transport};
}

bool Registry::evict_session(const Eviction& eviction) {
  // Only while it is still idle: a call that came meanwhile keeps it.
  if (end_live_session(eviction.key, EndKind::idle_reclaimed, false, eviction.owner,
                       IdleCondition{now_(), Duration::zero()}) != EndResult::ended_now) {
    return false;
  }
  {
    std::lock_guard ended(ended_mutex_);
    if (cleanup_pending(eviction.key)) return true;
    std::lock_guard revivable(revivable_mutex_);
    std::lock_guard live(live_mutex_);
    forget_ended_session(eviction.key);
    erase_key(revivable_, eviction.key);
  }
  // Forgotten, the key is as new: what other parts noted of its end goes too.
  for (const auto& observer : revival_observers_.copy()) (*observer)(eviction.key);
  return true;
}

void Registry::notify_session_revived(const std::string& key, std::string_view transport) {
  auto observers = revival_observers_.copy();
  std::lock_guard ended(ended_mutex_);
  if (contains(ended_, key)) return;
  {
    std::lock_guard live(live_mutex_);
    auto it = live_.find(key);
    if (it == live_.end() || it->second.owner_transport != transport || it->second.pending_end) return;
  }
  for (const auto& observer : observers) (*observer)(key);
}

void Registry::release_session_call(std::string_view key) {
  std::optional<EndKind> end;
  bool by_user = false;
  std::string owner;
  const Instant now = stamp_();
  {
    std::lock_guard lock(live_mutex_);
    auto it = live_.find(key);
    if (it == live_.end()) return;
    SessionRecord& record = it->second;
    if (record.in_flight > 0) --record.in_flight;
    record.last_activity = now;
    if (record.in_flight == 0 && record.pending_end) {
      end = std::exchange(record.pending_end, std::nullopt);
      by_user = record.ended_by_user;
      owner = record.owner_transport;
    }
  }
  if (end) end_live_session(key, *end, by_user, owner);
}

// ---- ends ----

namespace {

void merge_pending_end(SessionRecord& record, EndKind kind, bool ended_by_user) {
  if (!record.pending_end || *record.pending_end == EndKind::idle_reclaimed) record.pending_end = kind;
  if (ended_by_user) record.ended_by_user = true;
}

}  // namespace

EndResult Registry::end_live_session(std::string_view key, EndKind kind, bool ended_by_user,
                                     std::optional<std::string_view> expected_owner,
                                     std::optional<IdleCondition> idle) {
  EndResult result = EndResult::already_ended;
  {
    std::lock_guard ended(ended_mutex_);
    std::unique_lock live(live_mutex_);
    auto live_it = live_.find(key);
    auto ended_it = ended_.find(key);
    if (expected_owner) {
      if (live_it != live_.end()) {
        if (live_it->second.owner_transport != *expected_owner) return EndResult::nothing;
      } else if (ended_it == ended_.end() || ended_it->second.owner != *expected_owner) {
        return EndResult::nothing;
      }
    }
    if (idle) {
      if (live_it == live_.end() || live_it->second.in_flight > 0) return EndResult::nothing;
      const SessionRecord& record = live_it->second;
      if (record.last_activity > idle->now) return EndResult::nothing;
      if (idle->now - record.last_activity < record.idle_ttl.value_or(idle->default_lifetime)) {
        return EndResult::nothing;
      }
    }
    if (live_it != live_.end() && live_it->second.in_flight > 0) {
      merge_pending_end(live_it->second, kind, ended_by_user);
      return EndResult::nothing;
    }
    std::optional<std::string> owner;
    if (live_it != live_.end()) {
      owner = std::move(live_it->second.owner_transport);
      live_.erase(live_it);
    }
    live.unlock();

    std::lock_guard revivable(revivable_mutex_);
    std::lock_guard user_ended(user_ended_mutex_);
    if (ended_it == ended_.end()) {
      ended_.emplace(std::string(key), Tombstone{std::move(owner)});
      if (kind == EndKind::idle_reclaimed) {
        revivable_.emplace(key);
      } else {
        erase_key(revivable_, key);
      }
      if (ended_by_user) {
        user_ended_.emplace(key);
      } else {
        erase_key(user_ended_, key);
      }
      result = EndResult::ended_now;
    } else {
      if (ended_by_user) user_ended_.emplace(key);
      if (kind != EndKind::idle_reclaimed) {
        if (auto it = revivable_.find(key); it != revivable_.end()) {
          revivable_.erase(it);
          result = EndResult::made_permanent;
        }
      }
    }
    if (result != EndResult::already_ended) {
      std::vector<CleanupEntry> hooks;
      {
        std::lock_guard lock(cleanup_hooks_mutex_);
        for (const auto& [id, entry] : cleanup_hooks_) hooks.push_back(entry);
      }
      std::lock_guard lock(cleanup_records_mutex_);
      CleanupRecord& record = cleanup_records_[std::string(key)];
      record.hooks = std::move(hooks);
      record.outcomes.clear();
      record.completed.clear();
      record.kind = kind;
    }
  }
  const std::string ended_key(key);
  const CursorSummary cursor = cursor_summary(ended_key);
  run_session_cleanup(ended_key);
  if (result == EndResult::ended_now) {
    std::shared_ptr<const SessionEndObserver> observer;
    {
      std::lock_guard lock(end_observer_mutex_);
      observer = end_observer_;
    }
    if (observer) (*observer)(public_session_label(ended_key), kind, cursor);
  }
  return result;
}

CursorSummary Registry::cursor_summary(const std::string& key) const {
  for (const auto& provider : cursor_providers_.copy()) {
    CursorSummary summary = (*provider)(key);
    if (summary.present) return summary;
  }
  return CursorSummary{};
}

void Registry::request_session_end(std::string_view key, EndKind kind, bool ended_by_user,
                                   std::optional<std::string_view> expected_owner) {
  if (is_sessionless(key)) return;
  {
    std::lock_guard lock(live_mutex_);
    if (auto it = live_.find(key); it != live_.end()) {
      if (expected_owner && it->second.owner_transport != *expected_owner) return;
      if (it->second.in_flight > 0) {
        merge_pending_end(it->second, kind, ended_by_user);
        return;
      }
    }
  }
  end_live_session(key, kind, ended_by_user, expected_owner);
}

std::size_t Registry::release_transport_sessions(std::string_view transport) {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(live_mutex_);
    for (const auto& [key, record] : live_) {
      if (record.owner_transport == transport) keys.push_back(key);
    }
  }
  {
    std::lock_guard ended(ended_mutex_);
    std::lock_guard revivable(revivable_mutex_);
    for (const auto& key : revivable_) {
      auto it = ended_.find(key);
      if (it != ended_.end() && it->second.owner == transport) keys.push_back(key);
    }
  }
  // Known closed before its sessions end: their ends run cleanups, and a
  // call from another connection that meets one of them ended meanwhile
  // may adopt it, as it may once the ends are done.
  if (is_sessionless(transport)) {
    for (const auto& key : keys) request_session_end(key, EndKind::transport_lost, false, transport);
    return keys.size();
  }
  if (!keys.empty()) {
    std::lock_guard closed(closed_mutex_);
    closed_transports_.emplace(transport);
  }
  for (const auto& key : keys) request_session_end(key, EndKind::transport_lost, false, transport);
  std::lock_guard ended(ended_mutex_);
  std::lock_guard live(live_mutex_);
  std::lock_guard closed(closed_mutex_);
  if (transport_still_referenced(transport)) {
    closed_transports_.emplace(transport);
  } else {
    erase_key(closed_transports_, transport);
  }
  return keys.size();
}

std::size_t Registry::sessions_with_prefix(std::string_view prefix) {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(live_mutex_);
    for (const auto& [key, record] : live_) {
      if (key.starts_with(prefix)) keys.push_back(key);
    }
  }
  {
    std::lock_guard ended(ended_mutex_);
    std::lock_guard revivable(revivable_mutex_);
    for (const auto& key : revivable_) {
      if (key.starts_with(prefix)) keys.push_back(key);
    }
  }
  for (const auto& key : keys) request_session_end(key, EndKind::ended, true, std::nullopt);
  return keys.size();
}

std::size_t Registry::reclaim_idle_sessions(std::string_view prefix, Instant now, Duration default_lifetime) {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(live_mutex_);
    for (const auto& [key, record] : live_) {
      if (key.starts_with(prefix)) keys.push_back(key);
    }
  }
  std::size_t reclaimed = 0;
  for (const auto& key : keys) {
    const auto ended = end_live_session(key, EndKind::idle_reclaimed, false, std::nullopt,
                                        IdleCondition{now, default_lifetime});
    if (ended == EndResult::ended_now) ++reclaimed;
  }
  return reclaimed;
}

void Registry::purge_sessions_with_prefix(std::string_view prefix) {
  const auto matches = [&](std::string_view key) { return key.starts_with(prefix); };
  {
    std::lock_guard ended(ended_mutex_);
    std::erase_if(ended_, [&](const auto& entry) { return matches(entry.first); });
    {
      std::lock_guard lock(revivable_mutex_);
      std::erase_if(revivable_, matches);
    }
    {
      std::lock_guard lock(user_ended_mutex_);
      std::erase_if(user_ended_, matches);
    }
    {
      std::lock_guard lock(closed_mutex_);
      std::erase_if(closed_transports_, matches);
    }
  }
  {
    std::lock_guard lock(cleanup_records_mutex_);
    std::erase_if(cleanup_records_, [&](const auto& entry) { return matches(entry.first); });
  }
  std::lock_guard lock(capture_mutex_);
  std::erase_if(capture_scopes_, [&](const auto& entry) { return matches(entry.first); });
}

// ---- cleanup ----

CleanupRunResult Registry::run_session_cleanup(const std::string& key) {
  std::vector<CleanupEntry> todo;
  EndKind kind;
  {
    std::lock_guard lock(cleanup_records_mutex_);
    auto it = cleanup_records_.find(key);
    if (it == cleanup_records_.end()) return {};
    CleanupRecord& record = it->second;
    if (record.running) {
      if (!record.wedge_reported && now_() - record.run_started >= kWedgedCleanupWarning) {
        record.wedge_reported = true;
        velmoran::log::warn("quv::sessions", "the cleanup of session '" + std::string(public_session_label(key)) +
                                                 "' has waited 30 s for a hook that does not return");
      }
      return {record.outcomes, false, true};
    }
    record.running = true;
    record.run_started = now_();
    record.wedge_reported = false;
    kind = record.kind;
    for (const auto& entry : record.hooks) {
      if (!record.completed.contains(entry.id)) todo.push_back(entry);
    }
  }
  erase_capture_scope(key);
  for (;;) {
    std::set<std::uint64_t> done;
    std::vector<CleanupFailure> failures;
    for (const auto& entry : todo) {
      try {
        if (auto failed = (*entry.hook)(key)) {
          failures.push_back({entry.name, std::move(*failed)});
        } else {
          done.insert(entry.id);
        }
      } catch (...) {
        failures.push_back({entry.name, "cleanup hook panicked"});
      }
    }
    std::lock_guard lock(cleanup_records_mutex_);
    auto it = cleanup_records_.find(key);
    if (it == cleanup_records_.end()) {
      cleanup_run_ended_.notify_all();
      return {};
    }
    CleanupRecord& record = it->second;
    if (record.kind != kind) {  // ended again, differently, while the hooks ran
      kind = record.kind;
      todo = record.hooks;
      continue;
    }
    record.completed.merge(done);
    record.outcomes = failures;
    record.running = false;
    const bool complete = record.completed.size() >= record.hooks.size();
    if (complete) cleanup_records_.erase(it);
    cleanup_run_ended_.notify_all();
    return {std::move(failures), complete, false};
  }
}

bool Registry::await_cleanup_run(const std::string& key, Duration limit) {
  std::unique_lock lock(cleanup_records_mutex_);
  return cleanup_run_ended_.wait_for(lock, limit, [&] {
    auto it = cleanup_records_.find(key);
    return it == cleanup_records_.end() || !it->second.running;
  });
}

CleanupStatus Registry::cleanup_status(std::string_view key) const {
  std::lock_guard lock(cleanup_records_mutex_);
  auto it = cleanup_records_.find(key);
  if (it == cleanup_records_.end()) return {};
  const CleanupRecord& record = it->second;
  return {true, record.completed.size() >= record.hooks.size(), record.running, record.outcomes};
}

void Registry::erase_capture_scope(std::string_view key) {
  std::lock_guard lock(capture_mutex_);
  erase_key(capture_scopes_, key);
}

// ---- start_session ----

bool Registry::start_revive_allowed(std::string_view key, std::string_view owner) const {
  std::lock_guard lock(ended_mutex_);
  return !revive_blocked_by_owner(key, owner);
}

std::expected<bool, SessionFailure> Registry::start_session(const StartRequest& request) {
  const Instant created = now_();
  std::lock_guard ended(ended_mutex_);
  bool revived = false;
  if (contains(ended_, request.key)) {
    if (revive_blocked_by_owner(request.key, request.owner) || cleanup_pending(request.key)) {
      return std::unexpected(SessionFailure::not_for_transport);
    }
    revived = true;
  }
  // The revivable lock before the live one, as on every other path.
  std::lock_guard revivable(revivable_mutex_);
  std::lock_guard live(live_mutex_);
  if (auto it = live_.find(request.key); it != live_.end()) {
    SessionRecord& record = it->second;
    if (record.owner_transport != request.owner || record.pending_end) {
      return std::unexpected(SessionFailure::not_for_transport);
    }
    if (request.idle_ttl) record.idle_ttl = request.idle_ttl;
    record.last_activity = now_();
  } else {
    SessionRecord record;
    record.owner_transport = request.owner;
    record.public_label = request.label;
    record.created_at = created;
    record.last_activity = now_();
    record.idle_ttl = request.idle_ttl;
    record.implicit = !request.label;
    std::tie(record.transport, record.client_kind) = transport_and_client_of(request.owner);
    live_.emplace(request.key, std::move(record));
  }
  if (revived) {
    forget_ended_session(request.key);
    erase_key(revivable_, request.key);
  }
  return revived;
}

// ---- capture scopes ----

std::optional<contract::SessionCaptureScope> Registry::capture_scope_for_session(std::string_view key) const {
  std::lock_guard lock(capture_mutex_);
  auto it = capture_scopes_.find(key);
  if (it == capture_scopes_.end()) return std::nullopt;
  return it->second;
}

std::optional<contract::SessionCaptureScope> Registry::claim_session_capture_scope(std::string_view key,
                                                                                   contract::CaptureScope scope) {
  std::lock_guard lock(capture_mutex_);
  // An ended session claims nothing: its cleanup may already have cleared
  // the table, and a scope left behind would bind its revival.
  if (session_table_contains(key)) return std::nullopt;
  auto it = capture_scopes_.find(key);
  if (it == capture_scopes_.end()) {
    contract::SessionCaptureScope held{scope == contract::CaptureScope::desktop, scope};
    it = capture_scopes_.emplace(std::string(key), held).first;
  }
  return it->second;
}

// ---- reading ----

namespace {

Instant created_at_of(const SessionRecord& record) { return record.created_at; }
Instant created_at_of(Instant created) { return created; }

// Oldest first; equal instants by key.
template <class Copies>
void sort_oldest_first(Copies& copies) {
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
    if (created_at_of(a.second) != created_at_of(b.second)) return created_at_of(a.second) < created_at_of(b.second);
    return a.first < b.first;
  });
}

}  // namespace

std::vector<SnapshotRow> Registry::snapshot_sessions(std::string_view prefix) const {
  std::vector<std::pair<std::string, SessionRecord>> copies;
  {
    std::lock_guard lock(live_mutex_);
    for (const auto& [key, record] : live_) {
      if (key.starts_with(prefix)) copies.emplace_back(key, record);
    }
  }
  sort_oldest_first(copies);
  std::vector<SnapshotRow> rows;
  rows.reserve(copies.size());
  for (auto& [key, record] : copies) {
    rows.push_back(row_of(std::move(key), std::move(record), now_(), kDefaultIdleLifetime));
  }
  return rows;
}

std::vector<std::string> Registry::owned_session_keys(std::string_view owner) const {
  std::vector<std::pair<std::string, Instant>> copies;
  {
    std::lock_guard lock(live_mutex_);
    for (const auto& [key, record] : live_) {
      if (record.owner_transport == owner) copies.emplace_back(key, record.created_at);
    }
  }
  sort_oldest_first(copies);
  std::vector<std::string> keys;
  keys.reserve(copies.size());
  for (auto& [key, created] : copies) keys.push_back(std::move(key));
  return keys;
}

std::optional<SnapshotRow> Registry::visible_session_snapshot(std::string_view key, std::string_view owner,
                                                              Duration default_lifetime) const {
  auto record = live_record(key);
  if (!record || record->owner_transport != owner) return std::nullopt;
  return row_of(std::string(key), std::move(*record), now_(), default_lifetime);
}

SnapshotRow Registry::row_of(std::string key, SessionRecord record, Instant now, Duration default_lifetime) {
  SnapshotRow row;
  row.key = std::move(key);
  row.owner_transport = std::move(record.owner_transport);
  row.public_label = std::move(record.public_label);
  row.age = non_negative(now, record.created_at);
  row.idle = non_negative(now, record.last_activity);
  row.idle_lifetime = record.idle_ttl.value_or(default_lifetime);
  row.remaining = row.idle < row.idle_lifetime ? row.idle_lifetime - row.idle : Duration::zero();
  row.implicit = record.implicit;
  row.ending = record.pending_end.has_value();
  row.transport = record.transport;
  row.client_kind = record.client_kind;
  return row;
}

std::optional<SessionRecord> Registry::live_record(std::string_view key) const {
  std::lock_guard lock(live_mutex_);
  auto it = live_.find(key);
  if (it == live_.end()) return std::nullopt;
  return it->second;
}

bool Registry::owned_by(std::string_view key, std::string_view owner) const {
  {
    std::lock_guard lock(live_mutex_);
    if (auto it = live_.find(key); it != live_.end() && it->second.owner_transport == owner) return true;
  }
  std::lock_guard lock(ended_mutex_);
  auto it = ended_.find(key);
  return it != ended_.end() && it->second.owner == owner;
}

bool Registry::session_cursor_visible(const std::string& key) const {
  std::lock_guard lock(cursor_providers_.mutex);
  return std::any_of(cursor_providers_.entries.begin(), cursor_providers_.entries.end(),
                     [&](const auto& entry) { return (*entry.second)(key).visible; });
}

bool Registry::session_recording_active(const std::string& key) const {
  std::lock_guard lock(recording_providers_.mutex);
  return std::any_of(recording_providers_.entries.begin(), recording_providers_.entries.end(),
                     [&](const auto& entry) { return (*entry.second)(key); });
}

// ---- suspended runtimes ----

bool Registry::runtime_authorization_suspended(std::string_view runtime_id) const {
  std::lock_guard lock(suspended_mutex_);
  return contains(suspended_, runtime_id);
}

void Registry::suspend_runtime(std::string runtime_id) {
  std::lock_guard lock(suspended_mutex_);
  suspended_.insert(std::move(runtime_id));
}

void Registry::resume_runtime(std::string_view runtime_id) {
  std::lock_guard lock(suspended_mutex_);
  erase_key(suspended_, runtime_id);
}

void Registry::reset() {
  const auto clear = [](auto& mutex, auto& table) {
    std::remove_reference_t<decltype(table)> dropped;  // freed after the lock
    std::lock_guard lock(mutex);
    dropped.swap(table);
  };
  clear(cursor_providers_.mutex, cursor_providers_.entries);
  clear(recording_providers_.mutex, recording_providers_.entries);
  clear(cleanup_hooks_mutex_, cleanup_hooks_);
  clear(revival_observers_.mutex, revival_observers_.entries);
  clear(cleanup_records_mutex_, cleanup_records_);
  clear(live_mutex_, live_);
  clear(ended_mutex_, ended_);
  clear(revivable_mutex_, revivable_);
  clear(user_ended_mutex_, user_ended_);
  clear(closed_mutex_, closed_transports_);
  clear(capture_mutex_, capture_scopes_);
  clear(suspended_mutex_, suspended_);
}

Registry& process_registry() {
  static Registry registry;
  return registry;
}

}  // namespace quv::sessions
