#pragma once

// The open chunk and the one thread that appends to it: events sealed in
// queue order, the chunk flushed at most every 30 seconds (and after 30
// idle seconds), a new chunk once the open one is 3300 seconds old and
// holds records, expired chunks swept. The first failure is sticky: every
// later event is counted as dropped until a new writer starts.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/proc.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "driver/history/chunk.hpp"

namespace quv::history {

using velmoran::time::Clock;

inline constexpr auto kFlushInterval = std::chrono::seconds(30);
inline constexpr auto kRotateAge = std::chrono::seconds(3300);
inline constexpr auto kAnswerWait = std::chrono::seconds(5);
inline constexpr std::size_t kWriterQueueSize = 512;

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
  // The open chunk's key, and the store's size: counted whenever a chunk is
  // made or expired ones swept, grown by each record written (this writer
  // holds the lock, so nothing else writes meanwhile).
  SecretBytes chunk_key;
  std::uint64_t bytes_used = 0;
  velmoran::proc::Fd writer_lock;
};

// A new chunk file in place of the open one: fresh id and prefix, header
// written and flushed, counter 0.
HistoryResult<void> create_chunk_file(ChunkWriter& writer, Clock& clock);
// The root and chunk folder made, the key fetched (made when missing), the
// first chunk created; the lock handle is closed on failure.
HistoryResult<ChunkWriter> open_history_chunk(const stdfs::path& root, std::string_view account,
                                              std::string_view instance_id, std::uint64_t quota,
                                              HistoryKeyStore& keys, velmoran::proc::Fd lock, Clock& clock);
HistoryResult<void> seal_history_event(ChunkWriter& writer, const HistoryEvent& event);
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
  HistoryEvent event;
  std::optional<std::int64_t> pid;
  std::optional<std::uint64_t> window;
  bool with_target = false;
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
using WriterCommand = std::variant<EventCommand, FlushCommand, QueryCommand, ShutdownCommand>;

// The bounded queue into the writer: a full or closed queue refuses at once.
class WriterQueue : public std::enable_shared_from_this<WriterQueue> {
 public:
  explicit WriterQueue(std::size_t capacity = kWriterQueueSize) : capacity_(capacity) {}
  bool try_send(WriterCommand command);
  // Waits for room; false once closed.
  bool send(WriterCommand command);
  void close();
  // A command; none once `deadline` has passed on the clock; closed when
  // it is closed and empty. One timer serves every wait for the same
  // deadline, so a busy writer arms none per command.
  enum class Wait { command, timeout, closed };
  Wait receive(Clock& clock, Clock::Instant deadline, std::optional<WriterCommand>& out);

 private:
  std::shared_ptr<void> timer_;
  Clock::Instant armed_for_{};
  bool deadline_passed_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<WriterCommand> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

struct WriterContext {
  std::shared_ptr<WriterQueue> queue;
  std::string account;
  std::shared_ptr<WriterShared> shared;
  std::shared_ptr<HistoryKeyStore> keys;
  ApplicationIdentityResolver resolver;
  std::uint64_t quota = 0;
  std::uint64_t retention_days = 7;
  std::shared_ptr<Clock> clock;
};

// The thread's body: returns after Shutdown or once the queue is closed.
void history_writer_thread(ChunkWriter writer, WriterContext context);

}  // namespace quv::history
