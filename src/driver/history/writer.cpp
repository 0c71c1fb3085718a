#include "driver/history/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"

namespace quv::history {

namespace {

const HistoryFailure kUnavailable(HealthCategory::storage_unavailable);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A fresh id, prefix and header bytes, and the file made new; a first
// chunk also must leave room for its header within the quota.
HistoryResult<velmoran::proc::Fd> new_chunk(ChunkWriter& w, bool check_quota) {
  ChunkHeader header = w.header;
  header.chunk_id = new_history_id();
  if (!velmoran::ids::secret_random_bytes(header.nonce_prefix)) return HistoryFailure(HealthCategory::key_unavailable);
  std::string bytes;
  encode_chunk_header(header, bytes);
  if (check_quota && saturating_add(history_bytes_used(w.root), bytes.size()) > w.quota) {
    return HistoryFailure(HealthCategory::quota_reached);
  }
  w.header = std::move(header);
  w.header_bytes = std::move(bytes);
  w.chunk_path = w.root / "chunks" / (w.header.chunk_id + "." + std::string(kChunkExtension));
  velmoran::proc::Fd fd(
      ::open(w.chunk_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600));
  if (!fd) return kUnavailable;
  return fd;
}

HistoryResult<void> write_header(ChunkWriter& w, Clock& clock) {
  auto key = derive_chunk_key(w.history_key, w.header);
  if (!key) return HistoryFailure(key.error());
  if (!velmoran::fs::write_all(w.file.get(), w.header_bytes) || ::fsync(w.file.get()) != 0) return kUnavailable;
  w.chunk_key = std::move(*key);
  w.bytes_used = history_bytes_used(w.root);
  w.counter = 0;
  w.opened_at = clock.now();
  return {};
}

}  // namespace

HistoryResult<void> create_chunk_file(ChunkWriter& w, Clock& clock) {
  auto fd = new_chunk(w, false);
  if (!fd) return HistoryFailure(fd.error());
  w.file = std::move(*fd);
  return write_header(w, clock);
}

HistoryResult<ChunkWriter> open_history_chunk(const stdfs::path& root, std::string_view account,
                                              std::string_view instance_id, std::uint64_t quota,
                                              HistoryKeyStore& keys, velmoran::proc::Fd lock, Clock& clock) {
  if (!velmoran::fs::create_directories(root / "chunks", 0700)) return kUnavailable;
  auto key = keys.history_key_entry(account);
  if (!key) return HistoryFailure(key.error());
  if (key->key.size() != kHistoryKeyBytes) return HistoryFailure(HealthCategory::key_corrupt);
  ChunkWriter w;
  w.root = root;
  w.quota = quota;
  w.header.key_version = key->key_version;
  w.header.key_reference = key->key_id;
  w.header.instance_id = std::string(instance_id);
  w.history_key = std::move(key->key);
  auto fd_or_header = new_chunk(w, true);
  if (!fd_or_header) return HistoryFailure(fd_or_header.error());
  w.file = std::move(*fd_or_header);
  if (auto written = write_header(w, clock); !written) return HistoryFailure(written.error());
  w.writer_lock = std::move(lock);
  return w;
}

namespace {

// An event already found valid, sealed and appended.
HistoryResult<void> seal_valid_event(ChunkWriter& w, const HistoryEvent& event) {
  if (w.bytes_used >= w.quota) return HistoryFailure(HealthCategory::quota_reached);
  SecretBytes plaintext(history_event_json(event));
  if (w.counter == UINT64_MAX) return HistoryFailure(HealthCategory::storage_corrupt);
  const std::uint64_t counter = w.counter++;
  auto record = seal_chunk_record(w.chunk_key, w.header_bytes, w.header.nonce_prefix, counter, plaintext.view());
  if (!record) return HistoryFailure(record.error());
  if (saturating_add(w.bytes_used, record->size()) > w.quota) return HistoryFailure(HealthCategory::quota_reached);
  if (!velmoran::fs::write_all(w.file.get(), *record)) return kUnavailable;
  w.bytes_used += record->size();
  return {};
}

}  // namespace

HistoryResult<void> seal_history_event(ChunkWriter& w, const HistoryEvent& event) {
  if (auto valid = validate_history_event(event); !valid) return valid;
  return seal_valid_event(w, event);
}

HistoryResult<void> flush_chunk(ChunkWriter& w) {
  if (::fsync(w.file.get()) != 0) return kUnavailable;
  return {};
}

HistoryResult<void> maintain_chunk(ChunkWriter& w, std::uint64_t retention_days, Clock& clock) {
  if (auto flushed = flush_chunk(w); !flushed) return flushed;
  if (w.counter != 0 && (retention_days == 0 || clock.now() - w.opened_at >= kRotateAge)) {
    if (auto made = create_chunk_file(w, clock); !made) return made;
  }
  auto swept = sweep_expired_chunks(w.root, retention_days, w.chunk_path);
  w.bytes_used = history_bytes_used(w.root);
  return swept;
}

HistoryResult<void> sweep_expired_chunks(const stdfs::path& root, std::uint64_t retention_days,
                                         const std::optional<stdfs::path>& exempt) {
  const std::uint64_t limit = retention_days > UINT64_MAX / 86400 ? UINT64_MAX : retention_days * 86400;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto files = list_chunk_files(root);
  if (!files) return HistoryFailure(files.error());
  for (const auto& f : *files) {
    if (exempt && f == *exempt) continue;
    struct stat st {};
    if (::lstat(f.c_str(), &st) != 0) return kUnavailable;
    if (st.st_mtim.tv_sec > now.tv_sec) continue;
    const auto age = static_cast<std::uint64_t>(now.tv_sec - st.st_mtim.tv_sec) -
                     (st.st_mtim.tv_nsec > now.tv_nsec ? 1 : 0);
    if (age >= limit && ::unlink(f.c_str()) != 0 && errno != ENOENT) return kUnavailable;
  }
  return {};
}

HistoryResult<std::vector<HistoryEvent>> verify_chunk_tail(ChunkWriter& w) {
  if (auto flushed = flush_chunk(w); !flushed) return HistoryFailure(flushed.error());
  auto bytes = read_chunk_file(w.chunk_path, w.quota);
  if (!bytes) return HistoryFailure(bytes.error());
  auto contents = read_chunk_records(*bytes, w.header, w.header_bytes, w.history_key);
  if (!contents) return HistoryFailure(contents.error());
  return std::move(contents->events);
}

std::optional<std::string> clean_identity_text(std::string_view text, std::size_t max_bytes) {
  const std::string_view t = velmoran::text::trim(text);
  if (t.empty() || t.size() > max_bytes || t.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return std::string(t);
}

bool WriterQueue::try_send(WriterCommand command) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(command));
  }
  changed_.notify_all();
  return true;
}

bool WriterQueue::send(WriterCommand command) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(command));
  }
  changed_.notify_all();
  return true;
}

void WriterQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

WriterQueue::Wait WriterQueue::receive(Clock& clock, Clock::Instant deadline, std::optional<WriterCommand>& out) {
  std::shared_ptr<void> replaced;  // released after the lock: a clock may take its own lock to cancel
  std::unique_lock lock(mutex_);
  if (items_.empty() && !closed_) {
    const Clock::Instant now = clock.now();
    if (now >= deadline) return Wait::timeout;
    if (!timer_ || armed_for_ != deadline) {
      armed_for_ = deadline;
      deadline_passed_ = false;
      lock.unlock();
      auto timer = clock.call_after(deadline - now, [queue = weak_from_this(), deadline] {
        const auto self = queue.lock();
        if (!self) return;
        {
          std::lock_guard passed(self->mutex_);
          if (self->armed_for_ == deadline) self->deadline_passed_ = true;
        }
        self->changed_.notify_all();
      });
      lock.lock();
      replaced = std::exchange(timer_, std::move(timer));
    }
    changed_.wait(lock, [&] { return !items_.empty() || closed_ || deadline_passed_; });
  }
  if (!items_.empty()) {
    out = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    changed_.notify_all();
    return Wait::command;
  }
  if (closed_) return Wait::closed;
  return Wait::timeout;
}

void history_writer_thread(ChunkWriter w, WriterContext c) {
  Clock& clock = *c.clock;
  Clock::Instant last_flush = clock.now();
  std::optional<HealthCategory> fault;
  auto set_fault = [&](HealthCategory category) {
    if (!fault) fault = category;
    c.shared->set_health(category);
  };
  for (;;) {
    std::optional<WriterCommand> command;
    const auto waited = c.queue->receive(clock, last_flush + kFlushInterval, command);
    if (waited == WriterQueue::Wait::closed) break;
    if (waited == WriterQueue::Wait::timeout) {
      if (!fault) {
        if (auto kept = maintain_chunk(w, c.retention_days, clock); !kept) set_fault(kept.error());
      }
      last_flush = clock.now();
      continue;
    }
    if (auto* e = std::get_if<EventCommand>(&*command)) {
      if (fault) {
        c.shared->count_drop();
        continue;
      }
      const auto now = clock.now();
      if (c.retention_days == 0 || now - w.opened_at >= kRotateAge || now - last_flush >= kFlushInterval) {
        if (auto kept = maintain_chunk(w, c.retention_days, clock); !kept) {
          c.shared->count_drop();
          set_fault(kept.error());
          continue;
        }
        last_flush = clock.now();
      }
      if (e->with_target) {
        std::optional<ApplicationIdentity> found;
        if (c.resolver) found = c.resolver(e->pid, e->window);
        ApplicationIdentity identity;
        if (found) {
          if (found->bundle_id) identity.bundle_id = clean_identity_text(*found->bundle_id, 160);
          if (found->display_name) identity.display_name = clean_identity_text(*found->display_name, 120);
        }
        if (identity.bundle_id || identity.display_name) e->event.data.application = std::move(identity);
        else e->event.data.application.reset();
      }
      // Checked once, as it is sealed: an event that fails is dropped, and
      // the writer goes on.
      if (!validate_history_event(e->event)) {
        c.shared->count_drop();
        continue;
      }
      if (auto sealed = seal_valid_event(w, e->event); !sealed) {
        c.shared->count_drop();
        set_fault(sealed.error());
      }
    } else if (auto* f = std::get_if<FlushCommand>(&*command)) {
      f->reply->give(fault ? HistoryResult<void>(HistoryFailure(*fault)) : flush_chunk(w));
    } else if (auto* q = std::get_if<QueryCommand>(&*command)) {
      if (fault) {
        q->reply->give(HistoryFailure(*fault));
        continue;
      }
      if (auto kept = maintain_chunk(w, q->retention_days, clock); !kept) {
        q->reply->give(HistoryFailure(kept.error()));
        continue;
      }
      q->reply->give(read_history_chunks(w.root, c.account, *c.keys, c.quota));
    } else if (auto* s = std::get_if<ShutdownCommand>(&*command)) {
      (void)flush_chunk(w);
      s->reply->give(true);
      break;
    }
  }
}

}  // namespace quv::history
