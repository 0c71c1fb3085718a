#include "driver/history/store.hpp"

#include <algorithm>
#include <array>

#include <boost/json/object.hpp>

#include "base/ids.hpp"
#include "driver/contract/capabilities.hpp"
#include "driver/history/crypto.hpp"
#include "driver/history/root.hpp"

namespace quv::history {

namespace {

using boost::json::object;
using boost::json::value;

constexpr std::string_view kSessionKeyLabel = "quv-driver/history-profile/v1/session-id-key";

const std::array<std::string_view, 20> kActionTools = {
    "drag",          "click",           "scroll",          "hotkey",           "type_text",
    "press_key",     "set_value",       "mouse_drag",      "right_click",      "move_cursor",
    "invoke_menu",   "double_click",    "browser_type",    "browser_click",    "mouse_button_up",
    "type_text_chars", "browser_pointer", "set_window_frame", "mouse_button_down", "parallel_mouse_drag"};

constexpr std::array<std::string_view, 5> kEffectWords = {"confirmed", "partial", "unverifiable", "suspected_noop",
                                                          "refused"};
constexpr std::array<std::string_view, 6> kRouteWords = {"accessibility", "synthetic_events", "global_input",
                                                         "system_api",    "dom",              "trusted_input"};
constexpr std::array<std::string_view, 4> kDeliveryWords = {"background", "foreground", "not_applicable", "unknown"};
constexpr std::array<std::string_view, 9> kEscalationWords = {
    "activate_target",    "retry_with_pixel_target", "retry_with_page_action", "refresh_page_state",
    "request_permission", "elevate_access",          "expand_capture_scope",   "prepare_session",
    "retry_with_foreground_delivery"};

template <std::size_t N, class E>
std::string_view word(const std::array<std::string_view, N>& words, E e) {
  return words[static_cast<std::size_t>(e)];
}

CompletedWords summarize_action_outcome(const engine::ExecutionRecord& r) {
  CompletedWords p;
  p.effect = word(kEffectWords, r.effect);
  p.route = word(kRouteWords, engine::route_of(r.transport));
  if (r.actual_delivery) {
    p.delivery = word(kDeliveryWords, *r.actual_delivery);
    p.delivered_count = r.delivered_count;
  }
  for (const auto& e : r.evidence) {
    if (!contract::is_strong_evidence(e.kind)) continue;
    if (p.evidence_count < p.evidence.size()) p.evidence[p.evidence_count] = static_cast<std::uint8_t>(e.kind);
    ++p.evidence_count;
  }
  if (r.escalation) p.escalation = word(kEscalationWords, r.escalation->kind);
  return p;
}

// The first capability of an action tool, looked up once; none for a
// tool history does not record.
std::optional<std::string_view> action_capability(std::string_view tool) {
  static const auto capabilities = [] {
    std::array<std::string, kActionTools.size()> out;
    for (std::size_t i = 0; i < kActionTools.size(); ++i) {
      auto ids = contract::capability_for_tool(kActionTools[i]);
      out[i] = ids.empty() ? "tool." + std::string(kActionTools[i]) : ids.front();
    }
    return out;
  }();
  const auto at = std::find(kActionTools.begin(), kActionTools.end(), tool);
  if (at == kActionTools.end()) return std::nullopt;
  return capabilities[static_cast<std::size_t>(at - kActionTools.begin())];
}

std::optional<std::int64_t> positive_pid(const value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64() && v->get_int64() >= 1) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() >= 1 && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> window_of(const value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// What a read keeps: the retention window and the query's session and
// sequence bounds.
struct QueryWindow {
  std::uint64_t retention_days = 0;
  std::int64_t cutoff = 0;  // nanoseconds since the epoch
  const std::optional<std::string>* derived_session = nullptr;
  const HistoryQuery* query = nullptr;
};

bool event_in_query(const HistoryEvent& e, const QueryWindow& w) {
  if (w.retention_days == 0) return false;
  auto at = parse_history_time(e.time);
  if (!at || *at < w.cutoff) return false;
  const HistoryQuery& q = *w.query;
  if (q.session_id &&
      (!e.data.session_id || (*e.data.session_id != *w.derived_session && *e.data.session_id != *q.session_id))) {
    return false;
  }
  if (q.since_sequence && e.data.sequence < *q.since_sequence) return false;
  if (q.until_sequence && e.data.sequence > *q.until_sequence) return false;
  return true;
}

}  // namespace

bool is_history_action_tool(std::string_view tool) {
  return std::find(kActionTools.begin(), kActionTools.end(), tool) != kActionTools.end();
}

value history_status_value(const HistoryStatus& s) {
  object o;
  o["admitted"] = s.admitted;
  o["bytes_used"] = s.bytes_used;
  o["dropped_events"] = s.dropped_events;
  o["enabled"] = s.enabled;
  o["encrypted"] = s.encrypted;
  o["health"] = health_category_value(s.health);
  o["paused"] = s.paused;
  o["profile"] = kHistoryProfile;
  o["quota_bytes"] = s.quota_bytes;
  o["retention_days"] = s.retention_days;
  o["supported"] = s.supported;
  return o;
}

value not_admitted_status_value() {
  return object{{"admitted", false}, {"enabled", false},         {"encrypted", true},
                {"health", "not_admitted"}, {"paused", false}, {"supported", true}};
}

HistoryStore::HistoryStore(HistoryStoreOptions options)
    : options_(std::move(options)),
      instance_id_(new_instance_id(options_.product)),
      keys_(std::make_shared<HistoryKeyStore>(options_.secrets)),
      origin_{std::string(kSourcePrefix) + instance_id_, options_.platform} {}

std::shared_ptr<HistoryStore> HistoryStore::open(HistoryStoreOptions options) {
  std::shared_ptr<HistoryStore> store(new HistoryStore(std::move(options)));
  const PersistedState persisted = read_persisted_state(store->root());
  store->enabled_ = persisted.enabled && store->admitted();
  store->paused_ = persisted.paused;
  store->shared_->set_health(store->enabled_ ? HealthCategory::writer_stopped : HealthCategory::disabled);
  if (store->enabled_) {
    std::lock_guard lock(store->control_mutex_);
    if (auto started = store->start_history_writer(std::nullopt); !started) {
      store->shared_->set_health(started.error());
      store->enabled_ = false;
    } else {
      store->shared_->set_health(store->paused_ ? HealthCategory::paused : HealthCategory::ready);
    }
  }
  return store;
}

HistoryStore::~HistoryStore() { stop_history_writer(); }

HistoryStatus HistoryStore::history_status_snapshot() {
  HistoryStatus s;
  s.supported = options_.platform == "windows" || options_.platform == "macos" || options_.platform == "linux";
  s.admitted = options_.admitted;
  s.enabled = enabled_;
  s.paused = paused_;
  s.retention_days = options_.retention_days;
  s.quota_bytes = options_.quota_bytes;
  s.bytes_used = history_bytes_used(root());
  s.dropped_events = shared_->dropped_total.load();
  s.health = shared_->current_health();
  return s;
}

HistoryResult<void> HistoryStore::derive_session_id_key() {
  std::lock_guard lock(session_key_mutex_);
  return derive_session_id_key_locked();
}

HistoryResult<void> HistoryStore::derive_session_id_key_locked() {
  if (session_key_) return {};
  auto key = keys_->history_key_entry(options_.product);
  if (!key) return HistoryFailure(key.error());
  if (key->key.size() != kHistoryKeyBytes) return HistoryFailure(HealthCategory::key_corrupt);
  auto derived = crypto::hkdf_sha256({}, key->key, kSessionKeyLabel, 32);
  if (!derived) return HistoryFailure(HealthCategory::key_corrupt);
  session_key_ = std::move(*derived);
  return {};
}

std::optional<IdBytes> HistoryStore::history_session_bytes(std::string_view label) {
  std::lock_guard lock(session_key_mutex_);
  if (!derive_session_id_key_locked()) return std::nullopt;
  for (const auto& [seen, id] : session_ids_) {
    if (seen == label) return id;
  }
  auto mac = crypto::hmac_sha256(*session_key_, label);
  if (!mac || mac->size() < 16) return std::nullopt;
  IdBytes id;
  std::copy_n(reinterpret_cast<const unsigned char*>(mac->data()), id.size(), id.begin());
  // A handful of sessions run at once: a short list serves them.
  if (session_ids_.size() >= 32) session_ids_.erase(session_ids_.begin());
  session_ids_.emplace_back(std::string(label), id);
  return id;
}

std::optional<std::string> HistoryStore::history_session_id(std::string_view label) {
  auto id = history_session_bytes(label);
  if (!id) return std::nullopt;
  return hex16(id->data());
}

HistoryEvent HistoryStore::new_history_event(std::string_view type, std::string subject,
                                             std::optional<std::string> session_id,
                                             std::optional<std::string> action_id,
                                             std::optional<std::string> capability, HistoryPayload payload) const {
  return make_history_event(origin_, type, velmoran::ids::process_unique_bytes(), history_time_now(),
                            std::move(subject), std::move(session_id), std::move(action_id), std::move(capability),
                            std::move(payload));
}

HistoryResult<std::vector<HistoryEvent>> HistoryStore::read_all() {
  return read_history_chunks(root(), options_.product, *keys_, options_.quota_bytes);
}

void HistoryStore::raise_next_sequence(const std::vector<HistoryEvent>& events) {
  if (events.empty()) return;
  const std::uint64_t top = events.back().data.sequence;
  const std::uint64_t wanted = top == UINT64_MAX ? UINT64_MAX : top + 1;
  std::uint64_t now = next_sequence_.load();
  while (now < wanted && !next_sequence_.compare_exchange_weak(now, wanted)) {
  }
}

HistoryResult<void> HistoryStore::start_history_writer(std::optional<HistoryEvent> first) {
  std::lock_guard slot(writer_mutex_);
  if (writer_) return {};
  if (auto key = derive_session_id_key(); !key) return key;
  auto lock = acquire_writer_lock(root());
  if (!lock) return HistoryFailure(lock.error());
  if (auto swept = sweep_expired_chunks(root(), options_.retention_days, std::nullopt); !swept) return swept;
  auto stored = read_all();
  if (!stored) return HistoryFailure(stored.error());
  std::uint64_t next = 1;
  if (!stored->empty()) {
    const std::uint64_t top = stored->back().data.sequence;
    next = top == UINT64_MAX ? UINT64_MAX : top + 1;
  }
  auto chunk = open_history_chunk(root(), options_.product, instance_id_, options_.quota_bytes, *keys_,
                                  std::move(*lock), *options_.clock);
  if (!chunk) return HistoryFailure(chunk.error());
  next_sequence_.store(next);
  if (first) {
    first->data.sequence = next_sequence_.fetch_add(1);
    if (auto sealed = seal_history_event(*chunk, *first); !sealed) return sealed;
    auto tail = verify_chunk_tail(*chunk);
    if (!tail) return HistoryFailure(tail.error());
    if (tail->empty() || tail->back().id != first->id) return HistoryFailure(HealthCategory::storage_corrupt);
  }
  auto queue = std::make_shared<WriterQueue>();
  WriterContext context{queue,   options_.product,    shared_,
                        keys_,   origin_,             options_.resolver,
                        options_.quota_bytes, options_.retention_days, options_.clock};
  auto state = std::make_shared<ChunkWriter>(std::move(*chunk));
  auto thread = velmoran::threads::start_joinable(
      "quv-history-writer", [state, context]() mutable { history_writer_thread(std::move(*state), std::move(context)); });
  if (!thread) return HistoryFailure(HealthCategory::writer_stopped);
  writer_ = Writer{std::move(queue), std::move(*thread)};
  return {};
}

void HistoryStore::stop_history_writer() {
  std::optional<Writer> writer;
  {
    std::lock_guard slot(writer_mutex_);
    writer.swap(writer_);
  }
  if (!writer) return;
  auto reply = make_reply<bool>();
  if (writer->queue->send(ShutdownCommand{reply})) (void)reply->wait(*options_.clock, kAnswerWait);
  // A writer that did not answer ends at its next wait.
  writer->queue->close();
  writer->thread.join();
}

HistoryResult<void> HistoryStore::send_control_event(HistoryEvent event) {
  if (auto valid = validate_history_event(event); !valid) return valid;
  std::shared_ptr<WriterQueue> queue;
  {
    std::lock_guard slot(writer_mutex_);
    if (!writer_) return HistoryFailure(HealthCategory::writer_stopped);
    queue = writer_->queue;
    event.data.sequence = next_sequence_.fetch_add(1);
    if (!queue->send(EventCommand{std::make_unique<HistoryEvent>(std::move(event)), std::nullopt, std::nullopt, false})) {
      return HistoryFailure(HealthCategory::writer_stopped);
    }
  }
  auto reply = make_reply<HistoryResult<void>>();
  {
    std::lock_guard slot(writer_mutex_);
    if (!writer_ || !writer_->queue->send(FlushCommand{reply})) return HistoryFailure(HealthCategory::writer_stopped);
  }
  auto answer = reply->wait(*options_.clock, kAnswerWait);
  if (!answer) return HistoryFailure(HealthCategory::writer_stopped);
  return *answer;
}

HistoryEvent HistoryStore::control_event(ControlOperation op) const {
  return new_history_event(event_type::control, "control", std::nullopt, std::nullopt, std::nullopt,
                           ControlPayload{op});
}

HistoryResult<HistoryStatus> HistoryStore::history_enable() {
  std::lock_guard control(control_mutex_);
  if (!admitted()) return HistoryFailure(HealthCategory::not_admitted);
  if (enabled_) return history_status_snapshot();
  paused_ = false;
  // A writer that cannot start changes nothing: the failure is the answer,
  // and the status still says what history is.
  if (auto started = start_history_writer(control_event(ControlOperation::enable)); !started) {
    stop_history_writer();
    return HistoryFailure(started.error());
  }
  if (auto written = persist_history_state(root(), true, false); !written) {
    stop_history_writer();
    shared_->set_health(written.error());
    return HistoryFailure(written.error());
  }
  enabled_ = true;
  shared_->set_health(HealthCategory::ready);
  return history_status_snapshot();
}

HistoryResult<HistoryStatus> HistoryStore::history_disable() {
  std::lock_guard control(control_mutex_);
  if (enabled_) {
    enabled_ = false;
    if (auto written = persist_history_state(root(), false, false); !written) {
      enabled_ = true;
      return HistoryFailure(written.error());
    }
    (void)send_control_event(control_event(ControlOperation::disable));
    stop_history_writer();
  } else if (auto written = persist_history_state(root(), false, false); !written) {
    return HistoryFailure(written.error());
  }
  enabled_ = false;
  paused_ = false;
  shared_->set_health(HealthCategory::disabled);
  return history_status_snapshot();
}

HistoryResult<HistoryStatus> HistoryStore::history_pause() {
  std::lock_guard control(control_mutex_);
  if (!admitted()) return HistoryFailure(HealthCategory::not_admitted);
  if (!enabled_) return HistoryFailure(HealthCategory::disabled);
  if (auto written = persist_history_state(root(), true, true); !written) return HistoryFailure(written.error());
  paused_ = true;
  if (auto sent = send_control_event(control_event(ControlOperation::pause)); !sent) {
    paused_ = false;
    (void)persist_history_state(root(), true, false);
    return HistoryFailure(sent.error());
  }
  shared_->set_health(HealthCategory::paused);
  return history_status_snapshot();
}

HistoryResult<HistoryStatus> HistoryStore::history_resume() {
  std::lock_guard control(control_mutex_);
  if (!admitted()) return HistoryFailure(HealthCategory::not_admitted);
  if (!enabled_) return HistoryFailure(HealthCategory::disabled);
  if (auto written = persist_history_state(root(), true, false); !written) return HistoryFailure(written.error());
  if (auto sent = send_control_event(control_event(ControlOperation::resume)); !sent) {
    // A resume of a running history that fails leaves it running after a restart too.
    (void)persist_history_state(root(), true, paused_);
    return HistoryFailure(sent.error());
  }
  paused_ = false;
  shared_->set_health(HealthCategory::ready);
  return history_status_snapshot();
}

HistoryResult<HistoryStatus> HistoryStore::history_flush() {
  std::lock_guard control(control_mutex_);
  if (!admitted()) return HistoryFailure(HealthCategory::not_admitted);
  if (!enabled_) return HistoryFailure(HealthCategory::disabled);
  if (auto sent = send_control_event(control_event(ControlOperation::flush)); !sent) {
    return HistoryFailure(sent.error());
  }
  return history_status_snapshot();
}

HistoryResult<HistoryStatus> HistoryStore::history_delete() {
  std::lock_guard control(control_mutex_);
  if (enabled_) {
    enabled_ = false;
    paused_ = false;
    (void)send_control_event(control_event(ControlOperation::erase));
    stop_history_writer();
  }
  enabled_ = false;
  paused_ = false;
  if (auto written = persist_history_state(root(), false, false); !written) return HistoryFailure(written.error());
  auto lock = acquire_writer_lock(root());
  if (!lock) return HistoryFailure(lock.error());
  auto ids = keys_->list_history_key_ids(options_.product);
  if (!ids) return HistoryFailure(ids.error());
  // A key destroyed or chunks half deleted stay so: such a failure is the health too.
  const auto failed = [this](HealthCategory category) {
    shared_->set_health(category);
    return HistoryFailure(category);
  };
  for (const auto& id : *ids) {
    if (auto destroyed = keys_->destroy_history_key(options_.product, id); !destroyed) return failed(destroyed.error());
  }
  auto again = keys_->list_history_key_ids(options_.product);
  if (!again) return HistoryFailure(again.error());
  if (!again->empty()) return failed(HealthCategory::key_destroy_failed);
  {
    std::lock_guard key(session_key_mutex_);
    session_key_.reset();
    session_ids_.clear();
  }
  if (auto deleted = delete_chunk_files(root()); !deleted) return failed(deleted.error());
  next_sequence_.store(1);
  shared_->set_health(HealthCategory::disabled);
  return history_status_snapshot();
}

HistoryResult<std::vector<HistoryEvent>> HistoryStore::record_access_event(const HistoryQuery& query, bool from_cli) {
  std::lock_guard control(control_mutex_);
  if (!admitted()) return HistoryFailure(HealthCategory::not_admitted);
  std::optional<velmoran::proc::Fd> lock;
  HistoryResult<std::vector<HistoryEvent>> stored = std::vector<HistoryEvent>{};
  {
    std::unique_lock slot(writer_mutex_);
    if (!writer_) {
      auto taken = acquire_writer_lock(root());
      if (!taken) return HistoryFailure(taken.error());
      lock = std::move(*taken);
      if (auto swept = sweep_expired_chunks(root(), options_.retention_days, std::nullopt); !swept) {
        return HistoryFailure(swept.error());
      }
      stored = read_all();
    } else {
      auto reply = make_reply<HistoryResult<std::vector<HistoryEvent>>>();
      if (!writer_->queue->send(QueryCommand{options_.retention_days, reply})) {
        return HistoryFailure(HealthCategory::writer_stopped);
      }
      slot.unlock();
      auto answer = reply->wait(*options_.clock, kAnswerWait);
      if (!answer) return HistoryFailure(HealthCategory::writer_stopped);
      stored = std::move(*answer);
    }
  }
  if (!stored) return HistoryFailure(stored.error());
  raise_next_sequence(*stored);
  std::optional<std::string> derived;
  if (query.session_id) {
    if (auto key = derive_session_id_key(); !key) return HistoryFailure(key.error());
    derived = history_session_id(*query.session_id);
  }
  const std::int64_t now_ns = history_time_now() * 100;
  const std::int64_t window_ns =
      options_.retention_days > static_cast<std::uint64_t>(INT64_MAX / 86'400'000'000'000LL)
          ? INT64_MAX
          : static_cast<std::int64_t>(options_.retention_days) * 86'400'000'000'000LL;
  const std::int64_t cutoff = now_ns < INT64_MIN + window_ns ? INT64_MIN : now_ns - window_ns;
  const QueryWindow window{options_.retention_days, cutoff, &derived, &query};
  std::vector<HistoryEvent> kept;
  for (auto& e : *stored) {
    if (event_in_query(e, window)) kept.push_back(std::move(e));
  }
  std::uint64_t limit = query.limit.value_or(50);
  limit = std::clamp<std::uint64_t>(limit, 1, 200);
  if (kept.size() > limit) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(limit));
  if (kept.empty()) return kept;
  auto access = new_history_event(event_type::access, "access", std::nullopt, std::nullopt, std::nullopt,
                                  AccessPayload{from_cli ? "local_cli" : "agent_query",
                                                static_cast<std::uint32_t>(kept.size())});
  if (lock) {
    auto chunk = open_history_chunk(root(), options_.product, instance_id_, options_.quota_bytes, *keys_,
                                    std::move(*lock), *options_.clock);
    if (!chunk) return HistoryFailure(chunk.error());
    access.data.sequence = next_sequence_.fetch_add(1);
    if (auto sealed = seal_history_event(*chunk, access); !sealed) return HistoryFailure(sealed.error());
    if (auto flushed = flush_chunk(*chunk); !flushed) return HistoryFailure(flushed.error());
  } else if (auto sent = send_control_event(std::move(access)); !sent) {
    return HistoryFailure(sent.error());
  }
  return kept;
}

void HistoryStore::report_drops() {
  // Looked at before it is taken: taking it writes its cache line, which
  // the writer's drops also write.
  if (shared_->dropped_pending.load(std::memory_order_relaxed) == 0) return;
  if (const std::uint64_t pending = shared_->dropped_pending.exchange(0); pending != 0) {
    // Built by the writer like a call's event: while calls outrun it, each
    // one tries this report again, so it must not allocate.
    CallEventCommand health;
    health.type = event_type::health;
    health.time = history_time_now();
    health.id = velmoran::ids::process_unique_bytes();
    health.payload = HealthPayload{HealthCategory::events_dropped, pending};
    health.sequence = next_sequence_.fetch_add(1);
    if (!writer_->queue->try_send(health)) shared_->dropped_pending.fetch_add(pending);
  }
}

void HistoryStore::enqueue_history_event(HistoryEvent event, std::optional<std::int64_t> pid,
                                         std::optional<std::uint64_t> window, bool with_target) {
  // The writer checks the event's shape before sealing it: off the call path.
  std::unique_lock slot(writer_mutex_, std::try_to_lock);
  if (!slot.owns_lock() || !writer_) return drop();
  report_drops();
  event.data.sequence = next_sequence_.fetch_add(1);
  if (!writer_->queue->try_send(EventCommand{std::make_unique<HistoryEvent>(std::move(event)), pid, window, with_target})) drop();
}

void HistoryStore::enqueue_call_event(CallEventCommand& command) {
  std::unique_lock slot(writer_mutex_, std::try_to_lock);
  if (!slot.owns_lock() || !writer_) return drop();
  report_drops();
  command.sequence = next_sequence_.fetch_add(1);
  if (!writer_->queue->try_send(command)) drop();
}

std::optional<StartedAction> HistoryStore::record_action_started(std::string_view tool, const value& arguments,
                                                                 const std::optional<std::string>& resolved_session) {
  if (!capturing()) return std::nullopt;
  const auto capability = action_capability(tool);
  if (!capability) return std::nullopt;
  StartedAction started;
  started.action_id = velmoran::ids::process_unique_bytes();
  started.capability = *capability;
  // One pass over the members: a call's arguments are few, and a keyed
  // look-up hashes the key each time.
  std::optional<std::string_view> label;
  if (const object* args = arguments.if_object()) {
    for (const auto& member : *args) {
      const std::string_view key = member.key();
      if (key == "session") {
        if (member.value().is_string()) label = std::string_view(member.value().get_string());
      } else if (key == "pid") {
        started.pid = positive_pid(&member.value());
      } else if (key == "window_id") {
        started.window_id = window_of(&member.value());
      }
    }
  }
  if (!label && resolved_session) label = *resolved_session;
  if (label && !label->empty()) started.session_id = history_session_bytes(*label);
  CallEventCommand event;
  event.type = event_type::action_started;
  event.time = history_time_now();
  event.id = velmoran::ids::process_unique_bytes();
  event.session_id = started.session_id;
  event.action_id = started.action_id;
  event.capability = started.capability;
  event.pid = started.pid;
  event.window = started.window_id;
  event.with_target = started.pid || started.window_id;
  enqueue_call_event(event);
  return started;
}

void HistoryStore::record_action_completed(const StartedAction& started,
                                           const velmoran::Boxed<engine::ExecutionRecord>& outcome, bool failed) {
  if (!enabled_) return;
  CompletedWords words;
  if (outcome && !contract::check_action_record(*outcome)) {
    words = summarize_action_outcome(*outcome);
  } else {
    words.effect = failed ? "failed" : "unverifiable";
    words.route = "unknown";
  }
  CallEventCommand event;
  event.type = event_type::action_completed;
  event.time = history_time_now();
  event.id = velmoran::ids::process_unique_bytes();
  event.session_id = started.session_id;
  event.action_id = started.action_id;
  event.capability = started.capability;
  event.payload = words;
  event.pid = started.pid;
  event.window = started.window_id;
  event.with_target = started.pid || started.window_id;
  enqueue_call_event(event);
}

void HistoryStore::record_session_event(std::string_view label, bool started) {
  if (!capturing()) return;
  CallEventCommand event;
  event.type = started ? event_type::session_started : event_type::session_ended;
  event.time = history_time_now();
  event.id = velmoran::ids::process_unique_bytes();
  if (!label.empty()) event.session_id = history_session_bytes(label);
  event.payload = std::string_view(started ? "started" : "ended");
  enqueue_call_event(event);
}

}  // namespace quv::history
