#include "driver/history/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "base/digest.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace quv::history {

namespace {

const HistoryFailure kUnavailable(HealthCategory::storage_unavailable);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A new chunk for the writer: fresh id, prefix and header bytes, the file
// made new with its header written and flushed; a first chunk also must
// leave room for its header within the quota. The writer takes the new
// chunk only once all of it stands, so a rotation that fails leaves it on
// the open chunk, whose records stay readable; the half-made file goes.
HistoryResult<void> start_chunk(ChunkWriter& w, Clock& clock, bool check_quota) {
  ChunkHeader header = w.header;
  header.chunk_id = new_chunk_id();
  if (!velmoran::ids::secret_random_bytes(header.nonce_prefix)) return HistoryFailure(HealthCategory::key_unavailable);
  std::string bytes;
  encode_chunk_header(header, bytes);
  if (check_quota && saturating_add(history_bytes_used(w.root), bytes.size()) > w.quota) {
    return HistoryFailure(HealthCategory::quota_reached);
  }
  auto sealer = chunk_record_sealer(w.history_key, header, bytes);
  if (!sealer) return HistoryFailure(sealer.error());
  stdfs::path path = w.root / "chunks" / (header.chunk_id + "." + std::string(kChunkExtension));
  velmoran::proc::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600));
  if (!fd) return kUnavailable;
  if (!velmoran::fs::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
    ::unlink(path.c_str());
    return kUnavailable;
  }
  w.header = std::move(header);
  w.header_bytes = std::move(bytes);
  w.chunk_path = std::move(path);
  w.file = std::move(fd);
  w.sealer = std::move(*sealer);
  w.bytes_used = history_bytes_used(w.root);
  w.counter = 0;
  w.opened_at = clock.now();
  return {};
}

// What `write` appends to the batch, sealed there as the next record.
template <class Write>
HistoryResult<void> seal_written(ChunkWriter& w, Write write) {
  if (w.bytes_used >= w.quota) return HistoryFailure(HealthCategory::quota_reached);
  if (w.counter == UINT64_MAX) return HistoryFailure(HealthCategory::storage_corrupt);
  const std::size_t base = begin_chunk_record(w.sealed);
  write(w.sealed);
  const std::uint64_t counter = w.counter++;
  if (auto sealed = seal_chunk_record(w.sealer, w.header.nonce_prefix, counter, w.sealed, base); !sealed) {
    return sealed;
  }
  const std::size_t record = w.sealed.size() - base;
  if (saturating_add(w.bytes_used, record) > w.quota) {
    w.sealed.resize(base);
    return HistoryFailure(HealthCategory::quota_reached);
  }
  ++w.sealed_events;
  w.bytes_used += record;
  return {};
}

// An event already found valid, sealed into the writer's batch; the batch
// reaches the file with write_sealed_records.
HistoryResult<void> seal_into_batch(ChunkWriter& w, const HistoryEvent& event) {
  return seal_written(w, [&](std::string& out) { out += history_event_json(event); });
}

constexpr std::size_t kLongestEvidence = [] {
  std::size_t n = 0;
  for (auto w : kEvidenceWords) n = std::max(n, w.size());
  return n;
}();

// A text written at a cursor with room for it: literals are copied with
// their length known when compiling.
struct Cursor {
  char* at;
  template <std::size_t N>
  void put(const char (&literal)[N]) {
    std::memcpy(at, literal, N - 1);
    at += N - 1;
  }
  void put(std::string_view s) {
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  }
  // A word that needs no escaping, in quotes.
  void word(std::string_view s) {
    *at++ = '"';
    put(s);
    *at++ = '"';
  }
  void hex(const IdBytes& id) {
    *at++ = '"';
    at = velmoran::digest::hex_into(id.data(), id.size(), at);
    *at++ = '"';
  }
  void number(std::uint64_t n) { at = std::to_chars(at, at + 20, n).ptr; }
};

}  // namespace

HistoryResult<void> create_chunk_file(ChunkWriter& w, Clock& clock) { return start_chunk(w, clock, false); }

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
  if (auto made = start_chunk(w, clock, true); !made) return HistoryFailure(made.error());
  w.writer_lock = std::move(lock);
  return w;
}

HistoryResult<void> write_sealed_records(ChunkWriter& w) {
  if (w.sealed.empty()) return {};
  const bool written = velmoran::fs::write_all(w.file.get(), w.sealed).has_value();
  w.sealed.clear();
  w.sealed_events = 0;
  if (!written) return kUnavailable;
  return {};
}

HistoryResult<void> seal_history_event(ChunkWriter& w, const HistoryEvent& event) {
  if (auto valid = validate_history_event(event); !valid) return valid;
  if (auto sealed = seal_into_batch(w, event); !sealed) return sealed;
  return write_sealed_records(w);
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

HistoryEvent make_history_event(const EventOrigin& origin, std::string_view type, const IdBytes& id,
                                std::int64_t time, std::string subject, std::optional<std::string> session_id,
                                std::optional<std::string> action_id, std::optional<std::string> capability,
                                HistoryPayload payload) {
  HistoryEvent e;
  e.specversion = "1.0";
  e.id = hex16(id.data());
  e.source = origin.source;
  e.type = std::string(type);
  e.subject = std::move(subject);
  e.time = format_history_time(time);
  e.datacontenttype = "application/json";
  e.dataschema = std::string(kDataSchema);
  e.data.session_id = std::move(session_id);
  e.data.action_id = std::move(action_id);
  e.data.sequence = 1;
  e.data.platform = origin.platform;
  e.data.process_model = "in_daemon";
  e.data.capability = std::move(capability);
  e.data.caller_category = "quv_runtime";
  e.data.payload = std::move(payload);
  return e;
}

CallEventText::CallEventText(const EventOrigin& origin) {
  velmoran::json::append_string(source_, origin.source);
  velmoran::json::append_string(platform_, origin.platform);
}

bool CallEventText::fits(const CallEventCommand& c) {
  const auto* words = std::get_if<CompletedWords>(&c.payload);
  return !words || words->evidence_count <= words->evidence.size();
}

void CallEventText::append(const CallEventCommand& c, const std::optional<ApplicationIdentity>& application,
                           std::string& out) {
  application_.clear();
  if (application) {
    application_ = R"(,"application":{)";
    if (application->bundle_id) {
      application_ += R"("bundle_id":)";
      velmoran::json::append_string(application_, *application->bundle_id);
    }
    if (application->display_name) {
      application_ += application->bundle_id ? R"(,"display_name":)" : R"("display_name":)";
      velmoran::json::append_string(application_, *application->display_name);
    }
    application_ += '}';
  }
  const auto* words = std::get_if<CompletedWords>(&c.payload);
  const auto* phase = std::get_if<std::string_view>(&c.payload);
  // The fixed text, the ids, numbers and time stay under 1 KiB; the rest
  // is counted.
  std::size_t room = 1024 + source_.size() + platform_.size() + application_.size() + c.type.size() +
                     c.capability.size();
  if (words) {
    room += words->effect.size() + words->route.size() + (words->delivery ? words->delivery->size() : 0) +
            (words->escalation ? words->escalation->size() : 0);
    room += words->evidence_count * (kLongestEvidence + 3);
  } else if (phase) {
    room += phase->size();
  }
  const std::size_t base = out.size();
  out.resize_and_overwrite(base + room, [&](char* p, std::size_t) {
    Cursor o{p + base};
    o.put(R"({"specversion":"1.0","id":)");
    o.hex(c.id);
    o.put(R"(,"source":)");
    o.put(source_);
    o.put(R"(,"type":)");
    o.word(c.type);
    o.put(R"(,"subject":")");
    if (c.action_id) {
      o.put("action/");
      o.at = velmoran::digest::hex_into(c.action_id->data(), c.action_id->size(), o.at);
    } else {
      o.put(std::holds_alternative<HealthPayload>(c.payload) ? std::string_view("writer") : "session");
    }
    o.put(R"(","time":")");
    o.at = write_history_time(c.time, o.at);
    o.put(R"(","datacontenttype":"application/json","dataschema":")");
    o.put(kDataSchema);
    o.put(R"(","data":{)");
    if (c.session_id) {
      o.put(R"("session_id":)");
      o.hex(*c.session_id);
      *o.at++ = ',';
    }
    if (c.action_id) {
      o.put(R"("action_id":)");
      o.hex(*c.action_id);
      *o.at++ = ',';
    }
    o.put(R"("sequence":)");
    o.number(c.sequence);
    o.put(R"(,"platform":)");
    o.put(platform_);
    o.put(R"(,"process_model":"in_daemon")");
    if (!c.capability.empty()) {
      o.put(R"(,"capability":)");
      o.word(c.capability);
    }
    o.put(R"(,"caller_category":"quv_runtime")");
    o.put(application_);
    o.put(R"(,"payload":{"kind":)");
    if (words) {
      o.put(R"("action_completed","effect":)");
      o.word(words->effect);
      o.put(R"(,"route":)");
      o.word(words->route);
      if (words->delivery) {
        o.put(R"(,"delivery":)");
        o.word(*words->delivery);
      }
      if (words->delivered_count) {
        o.put(R"(,"delivered_count":)");
        o.number(*words->delivered_count);
      }
      o.put(R"(,"evidence_kinds":[)");
      for (std::size_t i = 0; i < words->evidence_count; ++i) {
        if (i != 0) *o.at++ = ',';
        o.word(kEvidenceWords[words->evidence[i]]);
      }
      *o.at++ = ']';
      if (words->escalation) {
        o.put(R"(,"escalation_kind":)");
        o.word(*words->escalation);
      }
    } else if (phase) {
      o.put(R"("session","phase":)");
      o.word(*phase);
    } else if (const auto* health = std::get_if<HealthPayload>(&c.payload)) {
      o.put(R"("health","category":)");
      o.word(health_category_value(health->category));
      o.put(R"(,"count":)");
      o.number(health->count);
    } else {
      o.put(R"("action_started")");
    }
    o.put("}}}");
    return static_cast<std::size_t>(o.at - p);
  });
}

std::optional<std::string> clean_identity_text(std::string_view text, std::size_t max_bytes) {
  const std::string_view t = velmoran::text::trim(text);
  if (t.empty() || t.size() > max_bytes || t.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return std::string(t);
}

BusyPace::Duration BusyPace::taken(Instant now, std::size_t events, std::size_t capacity) {
  const std::optional<Instant> since = std::exchange(since_, now);
  Duration look = kShortestPoll;
  if (since && events != 0 && events < capacity) {
    look = std::clamp<Duration>((now - *since) * kBatchEvents / events, kShortestPoll, kBusyPoll);
  }
  if (look_) look = std::min(look, 2 * *look_);
  look_ = look;
  return look;
}

namespace {

// A command that wants an answer ends any wait of the writer's at once.
bool wants_answer(const WriterCommand& command) {
  return !std::holds_alternative<EventCommand>(command) && !std::holds_alternative<CallEventCommand>(command);
}

}  // namespace

void WriterQueue::wake() {
  // Taken and let go before the notice, so a writer between its last look
  // and its sleep cannot miss it.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

template <class Command>
bool WriterQueue::try_put(Command&& command) {
  if (closed_.load()) return false;
  bool urgent = false;
  if constexpr (std::is_same_v<std::remove_cvref_t<Command>, WriterCommand>) urgent = wants_answer(command);
  // Read right after the claim, which the writer's look at the claims
  // pairs with: either this sender sees the writer asleep, or the writer
  // sees the claim. Read after the fill, it would wait for the fill's
  // stores to reach the writer's core.
  Asleep how = Asleep::no;
  if (!ring_.try_put(std::forward<Command>(command), [&] { how = asleep_.load(); })) return false;
  if (urgent) {
    urgent_.store(true);
    wake();
    return true;
  }
  if (how == Asleep::no || (how == Asleep::gathering && ring_.size() < kBatchEvents)) return true;
  // The first sender to see the writer asleep wakes it, so the others need not.
  if (asleep_.compare_exchange_strong(how, Asleep::no)) wake();
  return true;
}

bool WriterQueue::try_send(WriterCommand command) { return try_put(std::move(command)); }

bool WriterQueue::try_send(const CallEventCommand& command) { return try_put(command); }

bool WriterQueue::send(WriterCommand command) {
  for (;;) {
    if (try_put(std::move(command))) return true;
    if (closed_.load()) return false;
    std::unique_lock lock(mutex_);
    waiting_for_room_.fetch_add(1);
    changed_.wait(lock, [&] { return closed_.load() || ring_.size() < ring_.capacity(); });
    waiting_for_room_.fetch_sub(1);
  }
}

void WriterQueue::close() {
  closed_.store(true);
  wake();
}

template <class Done>
void WriterQueue::sleep(std::unique_lock<std::mutex>& lock, Asleep how,
                        std::optional<std::chrono::steady_clock::time_point> until, Done done) {
  // A busy writer's looks leave the senders' line alone.
  if (how != Asleep::no) {
    asleep_.store(how);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  if (until) {
    changed_.wait_until(lock, *until, done);
  } else {
    changed_.wait(lock, done);
  }
  if (how != Asleep::no && asleep_.load(std::memory_order_relaxed) != Asleep::no) {
    asleep_.store(Asleep::no, std::memory_order_relaxed);
  }
}

WriterQueue::Wait WriterQueue::receive(Clock& clock, Clock::Instant deadline, std::vector<WriterCommand>& out) {
  std::shared_ptr<void> replaced;  // released after the lock: a clock may take its own lock to cancel
  std::unique_lock lock(mutex_);
  if (ring_.size() == 0 && !closed_.load() && busy_) {
    sleep(lock, Asleep::no, std::chrono::steady_clock::now() + poll_, [&] { return urgent_.load() || closed_.load(); });
    busy_ = ring_.size() != 0;
    if (!busy_) pace_.found_nothing();
  }
  bool woken = false;  // by the first event after a quiet spell
  if (ring_.size() == 0 && !closed_.load()) {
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
    sleep(lock, Asleep::idle, std::nullopt, [&] { return ring_.size() != 0 || closed_.load() || deadline_passed_; });
    woken = true;
    if (ring_.size() != 0) {
      pace_.woken(std::chrono::steady_clock::now());
    } else {
      pace_.found_nothing();
    }
  }
  // The gathering is a bound on how late an event is sealed, not one of the
  // history's timings, so it runs on the machine's clock even under a test
  // clock.
  if (woken && ring_.size() != 0 && !urgent_.load() && !closed_.load() && ring_.size() < kBatchEvents) {
    sleep(lock, Asleep::gathering, std::chrono::steady_clock::now() + kBatchWindow,
          [&] { return urgent_.load() || closed_.load() || ring_.size() >= kBatchEvents; });
  }
  lock.unlock();
  // A claimed place is filled a few instructions later, unless its sender
  // lost its processor in between.
  if (ring_.size() != 0 && !ring_.ready() &&
      !velmoran::threads::spin_until([&] { return ring_.ready(); }, std::chrono::microseconds(5))) {
    lock.lock();
    while (!ring_.ready()) changed_.wait_until(lock, std::chrono::steady_clock::now() + kShortestPoll);
    lock.unlock();
  }
  // Cleared before the take: an answer-wanting command put after it is
  // taken now or ends the next wait.
  if (urgent_.load()) urgent_.store(false);
  out.clear();
  ring_.take_all([&](WriterCommand&& command) { out.push_back(std::move(command)); });
  if (!out.empty()) {
    poll_ = pace_.taken(std::chrono::steady_clock::now(), out.size(), ring_.capacity());
    busy_ = true;
    // The places are free before the count of senders waiting for one is read.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiting_for_room_.load(std::memory_order_relaxed) != 0) wake();
    return Wait::command;
  }
  if (closed_.load()) return Wait::closed;
  return Wait::timeout;
}

void history_writer_thread(ChunkWriter w, WriterContext c) {
  Clock& clock = *c.clock;
  Clock::Instant last_flush = clock.now();
  // Maintenance also comes once 30 seconds pass without a command.
  Clock::Instant quiet_since = last_flush;
  Clock::Instant deadline = last_flush + kFlushInterval;
  std::optional<HealthCategory> fault;
  auto set_fault = [&](HealthCategory category) {
    if (!fault) fault = category;
    c.shared->set_health(category);
  };
  // The batch sealed so far reaches the file before anything flushes,
  // rotates, reads or answers.
  auto write_batch = [&] {
    const std::uint64_t events = w.sealed_events;
    if (auto written = write_sealed_records(w); !written) {
      for (std::uint64_t i = 0; i < events; ++i) c.shared->count_drop();
      set_fault(written.error());
    }
  };
  // An event is dropped under a fault and first waits for maintenance when
  // that is due; whether it goes on to be sealed.
  auto ready_for_event = [&] {
    if (fault) {
      c.shared->count_drop();
      return false;
    }
    const auto now = clock.now();
    if (c.retention_days == 0 || now - w.opened_at >= kRotateAge || now - last_flush >= kFlushInterval) {
      write_batch();
      auto kept = fault ? HistoryResult<void>(HistoryFailure(*fault)) : maintain_chunk(w, c.retention_days, clock);
      if (!kept) {
        c.shared->count_drop();
        set_fault(kept.error());
        return false;
      }
      last_flush = clock.now();
    }
    return true;
  };
  // The target's application, when it has a name.
  auto application_of = [&](std::optional<std::int64_t> pid,
                            std::optional<std::uint64_t> window) -> std::optional<ApplicationIdentity> {
    std::optional<ApplicationIdentity> found;
    if (c.resolver) found = c.resolver(pid, window);
    ApplicationIdentity identity;
    if (found) {
      if (found->bundle_id) identity.bundle_id = clean_identity_text(*found->bundle_id, 160);
      if (found->display_name) identity.display_name = clean_identity_text(*found->display_name, 120);
    }
    if (!identity.bundle_id && !identity.display_name) return std::nullopt;
    return identity;
  };
  // A seal that fails drops its event and faults the writer.
  auto settle = [&](HistoryResult<void> sealed) {
    if (sealed) return;
    c.shared->count_drop();
    set_fault(sealed.error());
  };
  CallEventText call_text(c.origin);
  std::vector<WriterCommand> batch;
  batch.reserve(kWriterQueueSize);
  bool stop = false;
  while (!stop) {
    const auto waited = c.queue->receive(clock, deadline, batch);
    if (waited == WriterQueue::Wait::closed) break;
    if (waited == WriterQueue::Wait::timeout) {
      // The deadline moves only here, so a writer that keeps taking
      // commands keeps its one timer: when it ends early, wait out the rest.
      if (const auto quiet_until = quiet_since + kFlushInterval; clock.now() < quiet_until) {
        deadline = quiet_until;
        continue;
      }
      if (!fault) {
        if (auto kept = maintain_chunk(w, c.retention_days, clock); !kept) set_fault(kept.error());
      }
      last_flush = quiet_since = clock.now();
      deadline = last_flush + kFlushInterval;
      continue;
    }
    for (auto& command : batch) {
      if (stop) break;
      if (auto* e = std::get_if<EventCommand>(&command)) {
        if (!ready_for_event()) continue;
        if (e->with_target) e->event->data.application = application_of(e->pid, e->window);
        // The queue's shape check, made here to keep it off the call path:
        // an invalid event is dropped and counted, and the writer goes on.
        if (!validate_history_event(*e->event)) {
          c.shared->count_drop();
          continue;
        }
        settle(seal_into_batch(w, *e->event));
        continue;
      }
      if (auto* call = std::get_if<CallEventCommand>(&command)) {
        if (!ready_for_event()) continue;
        // A call's event that cannot be valid is dropped as one found invalid.
        if (!CallEventText::fits(*call)) {
          c.shared->count_drop();
          continue;
        }
        const auto application = call->with_target ? application_of(call->pid, call->window) : std::nullopt;
        settle(seal_written(w, [&](std::string& out) { call_text.append(*call, application, out); }));
        continue;
      }
      write_batch();
      if (auto* f = std::get_if<FlushCommand>(&command)) {
        f->reply->give(fault ? HistoryResult<void>(HistoryFailure(*fault)) : flush_chunk(w));
      } else if (auto* q = std::get_if<QueryCommand>(&command)) {
        if (fault) {
          q->reply->give(HistoryFailure(*fault));
          continue;
        }
        if (auto kept = maintain_chunk(w, q->retention_days, clock); !kept) {
          q->reply->give(HistoryFailure(kept.error()));
          continue;
        }
        q->reply->give(read_history_chunks(w.root, c.account, *c.keys, c.quota));
      } else if (auto* s = std::get_if<ShutdownCommand>(&command)) {
        (void)flush_chunk(w);
        s->reply->give(true);
        stop = true;
      }
    }
    write_batch();
    batch.clear();
    quiet_since = clock.now();
  }
}

}  // namespace quv::history
