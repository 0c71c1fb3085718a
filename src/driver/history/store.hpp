#pragma once

// The one history of a daemon: its root, switches (persisted in
// state.json), key, writer and counters; the control operations the
// command line reaches through the daemon, the reads that leave access
// records, and the action and session events tool calls submit without
// ever waiting.

#include <boost/json/value.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/engine/execution_record.hpp"
#include "driver/engine/services.hpp"
#include "driver/history/writer.hpp"

namespace quv::history {

inline constexpr std::string_view kHistoryProfile =
    "quv-history-profile-v1/cbor-sequence+cose-encrypt0+cloudevents-json";
inline constexpr std::uint64_t kDefaultQuota = 104857600;
inline constexpr std::uint64_t kDefaultRetentionDays = 7;

struct HistoryStatus {
  bool supported = true;
  bool admitted = true;
  bool enabled = false;
  bool paused = false;
  bool encrypted = true;
  std::uint64_t retention_days = kDefaultRetentionDays;
  std::uint64_t quota_bytes = kDefaultQuota;
  std::uint64_t bytes_used = 0;
  std::uint64_t dropped_events = 0;
  HealthCategory health = HealthCategory::disabled;
};
// Members in byte order of their keys.
boost::json::value history_status_value(const HistoryStatus& status);
// A process without a store: the six-member answer.
boost::json::value not_admitted_status_value();

struct HistoryQuery {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> since_sequence;
  std::optional<std::uint64_t> until_sequence;
};

// What links the two events of one action call; kept off the heap, like
// the events the call leaves.
using StartedAction = engine::HistoryStart;

struct HistoryStoreOptions {
  stdfs::path root;
  std::string product = "quv-driver";
  std::string platform = "linux";
  std::uint64_t retention_days = kDefaultRetentionDays;
  std::uint64_t quota_bytes = kDefaultQuota;
  bool admitted = true;
  std::shared_ptr<SecretBackend> secrets;
  ApplicationIdentityResolver resolver;
  std::shared_ptr<Clock> clock;  // the writer's and every bounded wait's
};

class HistoryStore {
 public:
  // Reads state.json and, when it says enabled, starts the writer; a
  // writer that cannot start leaves the store disabled with the cause as
  // its health (state.json unchanged, so the next start tries again).
  static std::shared_ptr<HistoryStore> open(HistoryStoreOptions options);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  [[nodiscard]] const stdfs::path& root() const { return options_.root; }
  [[nodiscard]] const std::string& instance_id() const { return instance_id_; }
  [[nodiscard]] bool admitted() const { return options_.admitted; }
  [[nodiscard]] bool capturing() const { return options_.admitted && enabled_.load() && !paused_.load(); }

  // The status as it stands; takes neither the control lock nor the writer
  // slot, so it answers while a control operation runs.
  HistoryStatus history_status_snapshot();

  // ---- control (each under the control lock) ----
  HistoryResult<HistoryStatus> history_enable();
  HistoryResult<HistoryStatus> history_disable();
  HistoryResult<HistoryStatus> history_pause();
  HistoryResult<HistoryStatus> history_resume();
  HistoryResult<HistoryStatus> history_flush();
  // The key destroyed and every chunk removed; the next enable starts over
  // at sequence 1 under a new key.
  HistoryResult<HistoryStatus> history_delete();

  // ---- reads ----
  // The newest matching events (limit absent 50, 0 as 1, at most 200); a
  // read that returns any leaves an access event.
  HistoryResult<std::vector<HistoryEvent>> record_access_event(const HistoryQuery& query, bool from_cli);

  // ---- events of tool calls: never wait, never fail the call ----
  std::optional<StartedAction> record_action_started(std::string_view tool, const boost::json::value& arguments,
                                                     const std::optional<std::string>& resolved_session);
  void record_action_completed(const StartedAction& started, const velmoran::Boxed<engine::ExecutionRecord>& outcome,
                               bool failed);
  void record_session_event(std::string_view label, bool started);

  HistoryEvent new_history_event(std::string_view type, std::string subject, std::optional<std::string> session_id,
                                 std::optional<std::string> action_id, std::optional<std::string> capability,
                                 HistoryPayload payload) const;
  void enqueue_history_event(HistoryEvent event, std::optional<std::int64_t> pid, std::optional<std::uint64_t> window,
                             bool with_target);
  std::optional<std::string> history_session_id(std::string_view label);
  // Its first 16 bytes, remembered for the labels seen last.
  std::optional<IdBytes> history_session_bytes(std::string_view label);

 private:
  explicit HistoryStore(HistoryStoreOptions options);
  struct Writer {
    std::shared_ptr<WriterQueue> queue;
    velmoran::threads::Joinable thread;
  };
  HistoryResult<void> derive_session_id_key();
  HistoryResult<void> derive_session_id_key_locked();  // under the session key's mutex
  HistoryResult<void> start_history_writer(std::optional<HistoryEvent> first);
  void stop_history_writer();
  HistoryEvent control_event(ControlOperation op) const;
  // An event through the running writer, waiting until it is on disk.
  HistoryResult<void> send_control_event(HistoryEvent event);
  // A call's event to the writer, or counted as dropped.
  void enqueue_call_event(CallEventCommand& command);
  // A health event for the drops not yet reported; under the writer slot.
  void report_drops();
  HistoryResult<std::vector<HistoryEvent>> read_all();
  void raise_next_sequence(const std::vector<HistoryEvent>& events);
  void drop() { shared_->count_drop(); }

  HistoryStoreOptions options_;
  std::string instance_id_;
  std::shared_ptr<HistoryKeyStore> keys_;
  std::shared_ptr<WriterShared> shared_ = std::make_shared<WriterShared>();
  std::atomic<std::uint64_t> next_sequence_{1};
  std::mutex control_mutex_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> paused_{false};
  std::mutex writer_mutex_;
  std::optional<Writer> writer_;
  std::mutex session_key_mutex_;
  std::optional<SecretBytes> session_key_;
  std::vector<std::pair<std::string, IdBytes>> session_ids_;  // under the session key's mutex
  EventOrigin origin_;
};

// Whether a call of this tool is an action history records.
bool is_history_action_tool(std::string_view tool);

}  // namespace quv::history
