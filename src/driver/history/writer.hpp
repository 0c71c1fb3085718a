#pragma once

// The open chunk and the one thread that appends to it: events sealed in
// queue order, in batches written at once, the chunk flushed at most every 30 seconds (and after 30
// idle seconds), a new chunk once the open one is 3300 seconds old and
// holds records, expired chunks swept. The first failure is sticky: every
// later event is counted as dropped until a new writer starts.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/proc.hpp"
#include "base/ring.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "driver/history/chunk.hpp"

namespace quv::history {

using velmoran::time::Clock;

inline constexpr auto kFlushInterval = std::chrono::seconds(30);
inline constexpr auto kRotateAge = std::chrono::seconds(3300);
inline constexpr auto kAnswerWait = std::chrono::seconds(5);
inline constexpr std::size_t kWriterQueueSize = 512;
// Events gather this long (or until this many wait) before the writer wakes
// to seal them together: one wake-up and one write for many calls. A
// command that wants an answer ends the gathering at once.
inline constexpr auto kBatchWindow = std::chrono::milliseconds(10);
inline constexpr std::size_t kBatchEvents = 128;
// While events keep coming the writer looks for more by itself, so no call
// pays a wake-up: as often as the last batches' rate brings kBatchEvents,
// a quarter of the queue, which leaves room for the writer to be late (512
// places last 2 ms at 250,000 events a second); at most every 2 ms.
inline constexpr auto kBusyPoll = std::chrono::milliseconds(2);
inline constexpr auto kShortestPoll = std::chrono::microseconds(50);

// How long a busy writer looks away: the time the events it last took
// needed to come, scaled to kBatchEvents. The count starts at the last
// take, or at the wake-up the first event of a busy spell caused; a pace
// not yet seen, or a queue that filled up (which only tells that events
// came faster than the writer looked), makes it look again soon. A look
// grows at most twofold from one take to the next: a caller kept off its
// processor for a while brings few events, then comes at full speed again.
class BusyPace {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  void woken(Instant now) {
    since_ = now;
    look_.reset();
  }
  Duration taken(Instant now, std::size_t events, std::size_t capacity);
  // A look that found nothing ends the spell.
  void found_nothing() {
    since_.reset();
    look_.reset();
  }

 private:
  std::optional<Instant> since_;
  std::optional<Duration> look_;  // the spell's last one
};

// What the writer shares with its store: the health it reports and the
// counts of events dropped (in all, and since the last health event).
struct WriterShared {
  std::mutex health_mutex;
  HealthCategory health = HealthCategory::disabled;
  std::atomic<std::uint64_t> dropped_total{0};
  std::atomic<std::uint64_t> dropped_pending{0};

  void set_health(HealthCategory c) {
    std::lock_guard lock(health_mutex);
    health = c;
  }
  HealthCategory current_health() {
    std::lock_guard lock(health_mutex);
    return health;
  }
  void count_drop() {
    dropped_total.fetch_add(1);
    dropped_pending.fetch_add(1);
  }
};

// The application an action aimed at, from its process or window.
using ApplicationIdentityResolver =
    std::function<std::optional<ApplicationIdentity>(std::optional<std::int64_t> pid, std::optional<std::uint64_t> window)>;

struct ChunkWriter {
  stdfs::path root;
  stdfs::path chunk_path;
  ChunkHeader header;
  std::string header_bytes;
  SecretBytes history_key;
  Clock::Instant opened_at{};
  velmoran::proc::Fd file;
  std::uint64_t counter = 0;
  std::uint64_t quota = 0;
  // The open chunk's record sealer, and the store's size: counted whenever a chunk is
  // made or expired ones swept, grown by each record written (this writer
  // holds the lock, so nothing else writes meanwhile).
  RecordSealer sealer;
  std::uint64_t bytes_used = 0;
  velmoran::proc::Fd writer_lock;
  // Records sealed and counted in bytes_used but not yet written: the
  // writer appends a batch with one write.
  std::string sealed;
  std::uint64_t sealed_events = 0;
};

// A new chunk file in place of the open one: fresh id and prefix, header
// written and flushed, counter 0. On failure the open one stays.
HistoryResult<void> create_chunk_file(ChunkWriter& writer, Clock& clock);
// The root and chunk folder made, the key fetched (made when missing), the
// first chunk created; the lock handle is closed on failure.
HistoryResult<ChunkWriter> open_history_chunk(const stdfs::path& root, std::string_view account,
                                              std::string_view instance_id, std::uint64_t quota,
                                              HistoryKeyStore& keys, velmoran::proc::Fd lock, Clock& clock);
// Sealed and appended to the file at once.
HistoryResult<void> seal_history_event(ChunkWriter& writer, const HistoryEvent& event);
// The batch appended with one write and emptied; storage_unavailable when
// the write fails (the batch's events are then lost).
HistoryResult<void> write_sealed_records(ChunkWriter& writer);
HistoryResult<void> flush_chunk(ChunkWriter& writer);
HistoryResult<void> maintain_chunk(ChunkWriter& writer, std::uint64_t retention_days, Clock& clock);
// Removes chunk files last written at least `retention_days` ago (all but
// `exempt` for 0 days).
HistoryResult<void> sweep_expired_chunks(const stdfs::path& root, std::uint64_t retention_days,
                                         const std::optional<stdfs::path>& exempt);
// The open chunk flushed and read back whole.
HistoryResult<std::vector<HistoryEvent>> verify_chunk_tail(ChunkWriter& writer);
// Trimmed, kept when 1..max_bytes long without CR or LF.
std::optional<std::string> clean_identity_text(std::string_view text, std::size_t max_bytes);

// A one-shot answer that its asker waits for on a clock, at most so long.
template <class T>
class Reply : public std::enable_shared_from_this<Reply<T>> {
 public:
  void give(T value) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = std::move(value);
    cv_.notify_all();
  }
  // None when no answer came in time.
  std::optional<T> wait(Clock& clock, Clock::Duration limit) {
    auto timer = clock.call_after(limit, [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex_);
        self->expired_ = true;
        self->cv_.notify_all();
      }
    });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return value_.has_value() || expired_; });
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool expired_ = false;
};

template <class T>
std::shared_ptr<Reply<T>> make_reply() {
  return std::make_shared<Reply<T>>();
}

struct EventCommand {
  // Boxed: a queue place is as large as its largest command, and a call's
  // events, which are most of them, need far less.
  std::unique_ptr<HistoryEvent> event;
  std::optional<std::int64_t> pid;
  std::optional<std::uint64_t> window;
  bool with_target = false;
};

// Where a store's events come from: the fixed members of each.
struct EventOrigin {
  std::string source;
  std::string platform;
};

using IdBytes = std::array<unsigned char, 16>;

// The strong evidence kinds, at their contract values.
inline constexpr std::array<std::string_view, 4> kEvidenceWords = {"accessibility_readback", "browser_readback",
                                                                   "value_readback", "window_change"};

// An action's outcome in words that live as long as the process.
struct CompletedWords {
  std::string_view effect;
  std::string_view route;
  std::optional<std::string_view> delivery;
  std::optional<std::uint32_t> delivered_count;
  // Places in kEvidenceWords, a byte each: every call copies the command
  // twice and the writer reads it from another core.
  std::array<std::uint8_t, 16> evidence{};
  std::size_t evidence_count = 0;  // beyond 16 the event is invalid and dropped
  std::optional<std::string_view> escalation;
};

// An event of a tool call as the call leaves it: fixed in size and without
// heap memory, so the call neither builds the event's texts nor has the
// writer free what it allocated. The writer builds the HistoryEvent.
struct CallEventCommand {
  std::string_view type;
  std::int64_t time = 0;  // 100 ns ticks
  std::uint64_t sequence = 0;
  IdBytes id{};
  std::optional<IdBytes> session_id;
  std::optional<IdBytes> action_id;
  std::string_view capability;  // none when empty
  // The string a session's phase; a health report is the writer's own.
  std::variant<ActionStartedPayload, CompletedWords, std::string_view, HealthPayload> payload;
  std::optional<std::int64_t> pid;
  std::optional<std::uint64_t> window;
  bool with_target = false;
};

// A new event of `origin` with sequence 1 (the sender sets it).
HistoryEvent make_history_event(const EventOrigin& origin, std::string_view type, const IdBytes& id,
                                std::int64_t time, std::string subject, std::optional<std::string> session_id,
                                std::optional<std::string> action_id, std::optional<std::string> capability,
                                HistoryPayload payload);

// The compact text of the event a call left, written straight where it is
// sealed: the bytes history_event_json writes for that event, without
// building it. Valid by construction: the origin's members are escaped
// once, and every other text is hex, a number, the time or one of the
// history's own words and capability ids, none of which needs escaping;
// only the evidence kinds' count is the caller's to check (`fits`).
class CallEventText {
 public:
  explicit CallEventText(const EventOrigin& origin);
  // At most 16 evidence kinds: a command with more cannot be valid.
  static bool fits(const CallEventCommand& command);
  void append(const CallEventCommand& command, const std::optional<ApplicationIdentity>& application,
              std::string& out);

 private:
  std::string source_;       // the escaped source, quotes included
  std::string platform_;     // the escaped platform, quotes included
  std::string application_;  // the current event's application member, reused
};
struct FlushCommand {
  std::shared_ptr<Reply<HistoryResult<void>>> reply;
};
struct QueryCommand {
  std::uint64_t retention_days = 7;
  std::shared_ptr<Reply<HistoryResult<std::vector<HistoryEvent>>>> reply;
};
struct ShutdownCommand {
  std::shared_ptr<Reply<bool>> reply;
};
using WriterCommand = std::variant<EventCommand, CallEventCommand, FlushCommand, QueryCommand, ShutdownCommand>;

// The bounded queue into the writer: a full or closed queue refuses at once.
// A sender never waits for the writer: its command goes into a place of a
// lock-free ring, and only a sender that must wake the writer (the first
// event after a quiet spell, the one that ends a gathering, a command that
// wants an answer) touches the writer's lock, where the writer sleeps.
class WriterQueue : public std::enable_shared_from_this<WriterQueue> {
 public:
  explicit WriterQueue(std::size_t capacity = kWriterQueueSize) : ring_(capacity) {}
  bool try_send(WriterCommand command);
  // A call's event copied straight into its place.
  bool try_send(const CallEventCommand& command);
  // Waits for room; false once closed.
  bool send(WriterCommand command);
  void close();
  // Every waiting command, in queue order, moved into `out` (reserve it
  // to the capacity); none once `deadline` has passed
  // on the clock; closed when it is closed and empty. One timer serves
  // every wait for the same deadline, so a busy writer arms none per
  // command. Events that arrive alone gather for kBatchWindow first.
  enum class Wait { command, timeout, closed };
  Wait receive(Clock& clock, Clock::Instant deadline, std::vector<WriterCommand>& out);

 private:
  // How the writer waits, for a sender to tell whether its command must
  // wake it.
  enum class Asleep : std::uint8_t { no, idle, gathering };
  template <class Command>
  bool try_put(Command&& command);
  void wake();
  // The writer's wait under the lock, until `done` or `until` (none: no end).
  template <class Done>
  void sleep(std::unique_lock<std::mutex>& lock, Asleep how, std::optional<std::chrono::steady_clock::time_point> until,
             Done done);

  velmoran::ring::Ring<WriterCommand> ring_;
  // What senders read on every command, on a line the writer writes only
  // as it falls asleep or wakes.
  alignas(velmoran::ring::kLine) std::atomic<bool> closed_{false};
  std::atomic<bool> urgent_{false};  // a command that wants an answer is queued
  std::atomic<Asleep> asleep_{Asleep::no};
  std::atomic<int> waiting_for_room_{0};
  // The writer's own: read and written on its thread only.
  alignas(velmoran::ring::kLine) std::shared_ptr<void> timer_;
  Clock::Instant armed_for_{};
  bool busy_ = false;  // the last wait brought events
  BusyPace pace_;
  BusyPace::Duration poll_ = kShortestPoll;  // how long the writer looks away next
  // Where the writer sleeps and senders wait for room.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool deadline_passed_ = false;  // under the lock
};

struct WriterContext {
  std::shared_ptr<WriterQueue> queue;
  std::string account;
  std::shared_ptr<WriterShared> shared;
  std::shared_ptr<HistoryKeyStore> keys;
  EventOrigin origin;
  ApplicationIdentityResolver resolver;
  std::uint64_t quota = 0;
  std::uint64_t retention_days = 7;
  std::shared_ptr<Clock> clock;
};

// The thread's body: returns after Shutdown or once the queue is closed.
void history_writer_thread(ChunkWriter writer, WriterContext context);

}  // namespace quv::history
