#pragma once

// The process-wide memory of driver sessions: which are live, which have
// ended and how, which connection owns each, what other parts must clean up
// when one ends, and who asks about them. Each table has its own mutex and
// multi-table operations lock in one order: ended, revivable, live,
// user-ended, closed transports, then cleanup hooks and cleanup records.
// Hooks, observers and providers run with no registry lock held, except
// revival observers (under the ended-sessions lock) and the status providers
// (under their own registry's lock).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "driver/contract/capture_scope_gate.hpp"
#include "driver/engine/session_kinds.hpp"

namespace quv::sessions {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;
using engine::SessionFailure;
using engine::TransportKind;

// Keys a runtime owns: this prefix, the runtime id as 32 hex digits, ":", the label.
inline constexpr std::string_view kRuntimeKeyPrefix = "__quv_runtime_";
inline constexpr Duration kDefaultIdleLifetime = std::chrono::seconds(300);

// "__quv_runtime_" + id + ":", the prefix of every key of that runtime.
std::string runtime_key_prefix(std::string_view runtime_id);
// What users see of a key: the label of a runtime-owned key, else the key.
std::string_view public_session_label(std::string_view key);
// The empty key and "default" mean no session.
bool is_sessionless(std::string_view key);

enum class ClientKind : std::uint8_t { cli, direct, mcp, python_sdk, typescript_sdk };
std::string_view client_kind_name(ClientKind kind);
// The connection's kind and its client's, by the marker in its id.
std::pair<TransportKind, ClientKind> transport_and_client_of(std::string_view transport);

enum class EndKind : std::uint8_t { ended, idle_reclaimed, transport_lost };

// The answer of end_live_session.
enum class EndResult : std::uint8_t { nothing, ended_now, made_permanent, already_ended };

struct SessionRecord {
  std::string owner_transport;
  std::optional<std::string> public_label;
  Instant created_at;
  Instant last_activity;
  std::optional<Duration> idle_ttl;
  std::uint64_t in_flight = 0;
  bool implicit = false;
  bool ended_by_user = false;
  TransportKind transport = TransportKind::daemon;
  ClientKind client_kind = ClientKind::direct;
  std::optional<EndKind> pending_end;
};

// One live session as snapshot_sessions gives it.
struct SnapshotRow {
  std::string key;
  std::string owner_transport;
  std::optional<std::string> public_label;
  Duration age{};
  Duration idle{};
  Duration idle_lifetime{};
  Duration remaining{};
  bool implicit = false;
  bool ending = false;
  TransportKind transport = TransportKind::daemon;
  ClientKind client_kind = ClientKind::direct;
};

// A session-end hook forgets what its part kept for the session whose key it
// is given: nothing on success, else why it failed (it is called again by
// the next cleanup run). A hook that throws counts as failed.
using SessionEndHook = std::function<std::optional<std::string>(const std::string& key)>;
// Told when an ended session is revived or adopted.
using SessionStartHook = std::function<void(const std::string& key)>;

struct CursorSummary {
  std::uint64_t cursor_count = 1;
  std::uint8_t custom_theme = 2;  // 0 default theme, 1 custom, 2 no cursor
  bool present = false;
  bool enabled = false;
  bool visible = false;
  bool custom_motion = false;
};
using CursorProvider = std::function<CursorSummary(const std::string& key)>;
using RecordingProvider = std::function<bool(const std::string& key)>;

// Told once per new tombstone, with the public label, the end kind and the
// session's cursor summary.
using SessionEndObserver = std::function<void(std::string_view label, EndKind kind, const CursorSummary& cursor)>;

struct CleanupFailure {
  std::string hook;
  std::string message;
};

struct CleanupRunResult {
  std::vector<CleanupFailure> failures;
  bool complete = true;         // nothing is owed for the key any more
  bool already_running = false; // another caller runs its hooks
};

// What end_session reports of a key's cleanup record.
struct CleanupStatus {
  bool recorded = false;  // false: nothing is owed
  bool complete = false;
  bool running = false;
  std::vector<CleanupFailure> failures;
};

// A call's session as the pipeline hands it over.
struct CallSession {
  std::string_view key;
  std::optional<std::string_view> label;
  std::string_view transport;
  bool implicit = false;
  std::optional<Duration> idle_ttl;
};

// The idle condition of an end: it only happens when the session has no
// call in flight and has been idle for its lifetime (its own, else this one).
struct IdleCondition {
  Instant now;
  Duration default_lifetime;
};

// start_session's registry step: the session is live for the owner, and
// whether it was revived from the ended table.
struct StartRequest {
  std::string key;
  std::string owner;
  std::optional<std::string> label;
  std::optional<Duration> idle_ttl;
};

class Registry {
 public:
  using Now = std::function<Instant()>;
  // On the steady clock, its activity stamps on the coarse reading of it.
  Registry();
  // On a clock of the caller's, for everything.
  explicit Registry(Now now);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // ---- callback registries: ids rise in registration order ----
  std::uint64_t register_session_end_hook(std::string name, SessionEndHook hook);
  void unregister_cleanup_hook(std::uint64_t id);
  std::uint64_t register_session_start_hook(SessionStartHook hook);
  void unregister_session_start_hook(std::uint64_t id);
  std::uint64_t register_cursor_provider(CursorProvider provider);
  void unregister_cursor_provider(std::uint64_t id);
  std::uint64_t register_recording_provider(RecordingProvider provider);
  void unregister_recording_provider(std::uint64_t id);
  // Installed once by the MCP front end; a second install is ignored.
  void install_session_end_observer(SessionEndObserver observer);

  // ---- the ended-sessions table ----
  // The key's session ended and was not started again.
  [[nodiscard]] bool session_table_contains(std::string_view key) const;
  // The ended session may still be used from this connection: adopted after
  // its owner's connection closed, or revived by its owner after idling.
  [[nodiscard]] bool session_key_admitted(std::string_view key, std::string_view transport) const;
  // The key's session was ended for idleness and its owner's next call may
  // revive it.
  [[nodiscard]] bool ended_for_idleness(std::string_view key) const;

  // ---- calls ----
  // Admits the call (counted in flight until release_session_call), creating,
  // reviving or adopting the session as its state allows.
  std::expected<std::string, SessionFailure> resolve_call_session(const CallSession& call);
  void release_session_call(std::string_view key);

  // ---- ends ----
  EndResult end_live_session(std::string_view key, EndKind kind, bool ended_by_user,
                             std::optional<std::string_view> expected_owner,
                             std::optional<IdleCondition> idle = std::nullopt);
  // Ends now when nothing runs in the session, else when its last call finishes.
  void request_session_end(std::string_view key, EndKind kind, bool ended_by_user,
                           std::optional<std::string_view> expected_owner);
  // The connection closed: its sessions end as transport_lost and stay adoptable.
  std::size_t release_transport_sessions(std::string_view transport);
  // A runtime's teardown or revoke-all: its sessions end for good.
  std::size_t sessions_with_prefix(std::string_view prefix);
  // Ends, for idleness, the live sessions under the prefix that have been
  // idle for their lifetime at `now`; how many ended.
  std::size_t reclaim_idle_sessions(std::string_view prefix, Instant now, Duration default_lifetime);
  // Forgets, without running hooks, every ended entry under the prefix.
  void purge_sessions_with_prefix(std::string_view prefix);

  // ---- cleanup ----
  CleanupRunResult run_session_cleanup(const std::string& key);
  // Waits, at most `limit`, for another caller's run of the key's cleanup to
  // end; whether it did.
  bool await_cleanup_run(const std::string& key, Duration limit);
  [[nodiscard]] CleanupStatus cleanup_status(std::string_view key) const;

  // ---- start_session ----
  // The ownership checks and revive of start_session after its cleanup run:
  // whether it revived, or session_unavailable when the caller may not have it.
  std::expected<bool, SessionFailure> start_session(const StartRequest& request);
  // Whether an ended key may be revived by this owner (start_session's rule),
  // after running its owed cleanup.
  [[nodiscard]] bool start_revive_allowed(std::string_view key, std::string_view owner) const;
  void notify_session_revived(const std::string& key, std::string_view transport);

  // ---- capture scopes: fixed per session until its cleanup ----
  [[nodiscard]] std::optional<contract::SessionCaptureScope> capture_scope_for_session(std::string_view key) const;
  // Records the scope when the key has none; the scope the key now holds,
  // none when the session has ended. Takes the ended table's lock inside
  // the capture lock.
  std::optional<contract::SessionCaptureScope> claim_session_capture_scope(std::string_view key,
                                                                           contract::CaptureScope scope);

  // ---- reading ----
  [[nodiscard]] std::vector<SnapshotRow> snapshot_sessions(std::string_view prefix = {}) const;
  // The keys of the live sessions `owner` owns, oldest first (equal
  // instants by key).
  [[nodiscard]] std::vector<std::string> owned_session_keys(std::string_view owner) const;
  // The live session of `key` as its owner sees it: none when another owns it.
  [[nodiscard]] std::optional<SnapshotRow> visible_session_snapshot(std::string_view key, std::string_view owner,
                                                                    Duration default_lifetime) const;
  [[nodiscard]] std::optional<SessionRecord> live_record(std::string_view key) const;
  // Ownership as end_session sees it: live, or ended, under this owner.
  [[nodiscard]] bool owned_by(std::string_view key, std::string_view owner) const;
  [[nodiscard]] bool session_cursor_visible(const std::string& key) const;
  [[nodiscard]] bool session_recording_active(const std::string& key) const;

  // ---- suspended runtimes ----
  [[nodiscard]] bool runtime_authorization_suspended(std::string_view runtime_id) const;
  void suspend_runtime(std::string runtime_id);
  void resume_runtime(std::string_view runtime_id);

  // Clears every table (not the end observer): the daemon, once, before it serves.
  void reset();

  [[nodiscard]] Instant now() const { return now_(); }

 private:
  struct Tombstone {
    std::optional<std::string> owner;
  };
  struct CleanupEntry {
    std::uint64_t id;
    std::string name;
    std::shared_ptr<const SessionEndHook> hook;
  };
  struct CleanupRecord {
    std::vector<CleanupEntry> hooks;
    std::vector<CleanupFailure> outcomes;
    std::set<std::uint64_t> completed;
    bool running = false;
    Instant run_started{};
    bool wedge_reported = false;
    EndKind kind = EndKind::ended;
  };
  template <class T>
  struct Callbacks {
    mutable std::mutex mutex;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::shared_ptr<const T>> entries;
    std::uint64_t add(T value);
    void remove(std::uint64_t id);
    std::vector<std::shared_ptr<const T>> copy() const;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  template <class V>
  using Table = std::unordered_map<std::string, V, KeyHash, std::equal_to<>>;
  using StringSet = std::unordered_set<std::string, KeyHash, std::equal_to<>>;

  // A live session that makes room for a new one of its connection's kind.
  struct Eviction {
    std::string key;
    std::string owner;
  };
  // One try at admission under the locks; none when the key is ended and
  // whether it may come back (`revive`) has not been asked yet, or when
  // `evict` was set to the session that must make room first.
  std::optional<std::expected<std::string, SessionFailure>> admit_call(const CallSession& call,
                                                                       std::optional<bool> revive,
                                                                       std::optional<Eviction>& evict);
  // With the live lock held, when `kind` has no room left: the longest-idle
  // unnamed session of it with no call running, or none.
  std::optional<Eviction> eviction_for(TransportKind kind) const;
  // Ends an idle unnamed session to make room and, once nothing is owed for
  // it, forgets it (telling the revival observers, as for a revival): its
  // owner's next call starts it afresh. False when it was no longer idle.
  bool evict_session(const Eviction& eviction);
  // Each called with the ended-sessions lock held.
  bool orphaned_by_closed_transport(std::string_view key, std::string_view transport) const;
  bool session_adoptable(std::string_view key, std::string_view transport) const;
  bool cleanup_pending(std::string_view key) const;
  bool revive_blocked_by_owner(std::string_view key, std::string_view owner) const;
  // With the ended and live locks held.
  bool transport_still_referenced(std::string_view transport) const;
  void forget_ended_session(std::string_view key);
  CursorSummary cursor_summary(const std::string& key) const;
  // A record's row at `now`, its lifetime the record's own else the default.
  static SnapshotRow row_of(std::string key, SessionRecord record, Instant now, Duration default_lifetime);
  void erase_capture_scope(std::string_view key);

  Now now_;
  // Stamps last_activity on every admission and release: idle times are
  // whole seconds, so a reading that is a few milliseconds coarse will do.
  Now stamp_;

  mutable std::mutex ended_mutex_;
  Table<Tombstone> ended_;
  mutable std::mutex revivable_mutex_;
  StringSet revivable_;
  mutable std::mutex live_mutex_;
  Table<SessionRecord> live_;
  mutable std::mutex user_ended_mutex_;
  StringSet user_ended_;
  mutable std::mutex closed_mutex_;
  StringSet closed_transports_;
  mutable std::mutex cleanup_hooks_mutex_;
  std::uint64_t next_cleanup_id_ = 0;
  std::map<std::uint64_t, CleanupEntry> cleanup_hooks_;
  mutable std::mutex cleanup_records_mutex_;
  Table<CleanupRecord> cleanup_records_;
  std::condition_variable cleanup_run_ended_;  // under cleanup_records_mutex_
  mutable std::mutex capture_mutex_;
  Table<contract::SessionCaptureScope> capture_scopes_;
  mutable std::mutex suspended_mutex_;
  StringSet suspended_;

  Callbacks<SessionStartHook> revival_observers_;
  Callbacks<CursorProvider> cursor_providers_;
  Callbacks<RecordingProvider> recording_providers_;
  std::mutex end_observer_mutex_;
  std::shared_ptr<const SessionEndObserver> end_observer_;
};

// The registry of the process.
Registry& process_registry();

}  // namespace quv::sessions
