#include "driver/snapshots/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>

#include "driver/engine/pipeline.hpp"

namespace quv::snapshots {

namespace {

std::atomic<std::uint32_t> snapshot_counter{1};
std::atomic<std::uint64_t> frame_counter{1};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool same_session(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

std::uint64_t next_frame_id() { return frame_counter.fetch_add(1); }

std::string format_snapshot_id(std::uint32_t number) { return fmt::format("s{:08x}", number); }

std::string format_element_token(std::uint32_t number, std::uint64_t row) {
  return fmt::format("s{:08x}:{}", number, row);
}

std::optional<ElementToken> parse_element_token(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto id = text.substr(0, colon);
  const auto row = text.substr(colon + 1);
  if (id.size() != 9 || id[0] != 's' || row.empty()) return std::nullopt;
  ElementToken token;
  for (const char c : id.substr(1)) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    token.number = token.number * 16 + static_cast<std::uint32_t>(d);
  }
  if (!std::all_of(row.begin(), row.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const auto [end, ec] = std::from_chars(row.data(), row.data() + row.size(), token.row);
  if (ec != std::errc() || end != row.data() + row.size()) return std::nullopt;
  return token;
}

std::optional<std::string> session_label(const engine::CallScope& scope) {
  if (auto session = scope.session_id()) return std::string(*session);
  return std::nullopt;
}

std::optional<std::uint64_t> window_id_argument(const boost::json::value& arguments) {
  const auto* o = arguments.if_object();
  const auto* v = o ? o->if_contains("window_id") : nullptr;
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// ---- the state ----

SnapshotRecord* SnapshotStore::State::find_window_record(std::uint32_t pid, std::uint64_t window_id,
                                                         const std::optional<std::string>& session) {
  auto at = snapshots.find(pid);
  if (at == snapshots.end()) return nullptr;
  for (auto& r : at->second) {
    if (r.window_id == window_id && same_session(r.session, session)) return &r;
  }
  return nullptr;
}

std::vector<CurrentSnapshot> SnapshotStore::State::current_snapshots(std::uint32_t pid,
                                                                     const std::optional<std::string>& session) const {
  std::vector<CurrentSnapshot> out;
  auto at = snapshots.find(pid);
  if (at == snapshots.end()) return out;
  for (const auto& r : at->second) {
    if (same_session(r.session, session)) out.push_back({format_snapshot_id(r.number), r.window_id});
  }
  return out;
}

const SnapshotStore::ReadCount* SnapshotStore::State::read_count(const ReadKey& key) const {
  auto at = read_counts.find(key);
  return at == read_counts.end() ? nullptr : &at->second.first;
}

// ---- the store ----

SnapshotStore::SnapshotStore(std::string name, SessionEnded ended)
    : name_(std::move(name)), ended_(std::move(ended)) {}

void SnapshotStore::count_read(const ReadKey& key, std::uint32_t number) {
  auto& s = state_;
  auto at = s.read_counts.find(key);
  if (at == s.read_counts.end()) {
    if (s.read_counts.size() >= kReadCounts) {
      s.read_counts.erase(s.read_order.front());
      s.read_order.pop_front();
    }
    s.read_order.push_back(key);
    at = s.read_counts.emplace(key, std::pair{ReadCount{}, std::prev(s.read_order.end())}).first;
  } else {
    s.read_order.splice(s.read_order.end(), s.read_order, at->second.second);
  }
  auto& count = at->second.first;
  count.latest = number;
  if (count.count < std::numeric_limits<std::uint32_t>::max()) ++count.count;
}

std::optional<SnapshotStore::Recorded> SnapshotStore::record_snapshot(std::uint32_t pid, std::uint64_t window_id,
                                                                      std::vector<SnapshotRow> rows,
                                                                      std::optional<std::string> session,
                                                                      std::optional<double> screenshot_scale,
                                                                      std::optional<FrameSize> window_size) {
  std::lock_guard lock(mutex_);
  if (session && ended_ && ended_(*session)) return std::nullopt;
  auto& list = state_.snapshots[pid];
  Recorded out;
  std::vector<std::uint32_t> gone;
  std::optional<CapturedFrame> kept;
  auto same = std::find_if(list.begin(), list.end(), [&](const SnapshotRecord& r) {
    return r.window_id == window_id && same_session(r.session, session);
  });
  if (same != list.end()) {
    if (!screenshot_scale && window_size && same->frame && same->frame->window_size == window_size) kept = same->frame;
    gone.push_back(same->number);
    list.erase(same);
  }
  const auto of_session = std::count_if(list.begin(), list.end(),
                                        [&](const SnapshotRecord& r) { return same_session(r.session, session); });
  if (static_cast<std::size_t>(of_session) == kRecordsPerSession) {
    auto oldest = std::find_if(list.begin(), list.end(),
                               [&](const SnapshotRecord& r) { return same_session(r.session, session); });
    gone.push_back(oldest->number);
    list.erase(oldest);
  }
  SnapshotRecord record;
  if (screenshot_scale) {
    record.frame = CapturedFrame{next_frame_id(), *screenshot_scale, window_size};
  } else {
    record.frame = kept;
  }
  record.rows = std::move(rows);
  record.session = session;
  record.window_id = window_id;
  record.number = snapshot_counter.fetch_add(1);
  out.number = record.number;
  list.push_back(std::move(record));
  for (const auto n : gone) {
    if (state_.retired.size() == kRetired) state_.retired.pop_front();
    state_.retired.emplace_back(n, pid);
  }
  count_read({session.value_or(""), pid, window_id}, out.number);
  out.invalidated = std::move(gone);
  return out;
}

std::optional<std::uint32_t> SnapshotStore::refresh_screenshot_frame(std::uint32_t pid, std::uint64_t window_id,
                                                                     const std::optional<std::string>& session,
                                                                     double scale,
                                                                     std::optional<FrameSize> window_size) {
  std::lock_guard lock(mutex_);
  if (session && ended_ && ended_(*session)) return std::nullopt;
  auto* record = state_.find_window_record(pid, window_id, session);
  if (!record || record->rows.empty()) return std::nullopt;
  record->frame = CapturedFrame{next_frame_id(), scale, window_size};
  record->zoom.reset();
  return record->number;
}

std::vector<CurrentSnapshot> SnapshotStore::current_snapshots(std::uint32_t pid,
                                                              const std::optional<std::string>& session) {
  std::lock_guard lock(mutex_);
  return state_.current_snapshots(pid, session);
}

TokenPid SnapshotStore::element_token_pid(const boost::json::value& arguments,
                                          const std::optional<std::string>& session) {
  const auto* o = arguments.if_object();
  const auto* v = o ? o->if_contains("element_token") : nullptr;
  if (!v || !v->is_string()) return {};
  const auto token = parse_element_token(v->get_string());
  if (!token) return {};
  std::lock_guard lock(mutex_);
  TokenPid out;
  for (const auto& [pid, list] : state_.snapshots) {
    if (std::any_of(list.begin(), list.end(), [&](const SnapshotRecord& r) { return r.number == token->number; })) {
      out.pid = pid;
      out.live = true;
      break;
    }
  }
  if (!out.pid) {
    for (auto it = state_.retired.rbegin(); it != state_.retired.rend(); ++it) {
      if (it->first == token->number) {
        out.pid = it->second;
        break;
      }
    }
  }
  if (out.pid) out.current = state_.current_snapshots(*out.pid, session);
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint64_t>> SnapshotStore::element_token_window(
    const boost::json::value& arguments) {
  const auto* o = arguments.if_object();
  const auto* v = o ? o->if_contains("element_token") : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  const auto token = parse_element_token(v->get_string());
  if (!token) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& [pid, list] : state_.snapshots) {
    for (const auto& r : list) {
      if (r.number == token->number && token->row < r.rows.size()) return std::pair{pid, r.window_id};
    }
  }
  return std::nullopt;
}

void SnapshotStore::purge_session(const std::string& session) {
  std::lock_guard lock(mutex_);
  for (auto it = state_.snapshots.begin(); it != state_.snapshots.end();) {
    auto& list = it->second;
    auto keep = std::stable_partition(list.begin(), list.end(), [&](const SnapshotRecord& r) {
      return !(r.session && *r.session == session);
    });
    for (auto gone = keep; gone != list.end(); ++gone) {
      if (state_.retired.size() == kRetired) state_.retired.pop_front();
      state_.retired.emplace_back(gone->number, it->first);
    }
    list.erase(keep, list.end());
    it = list.empty() ? state_.snapshots.erase(it) : std::next(it);
  }
}

std::size_t SnapshotStore::clear_snapshots() {
  std::lock_guard lock(mutex_);
  const std::size_t pids = state_.snapshots.size();
  state_ = State{};
  return pids;
}

// ---- the registry ----

namespace {

struct Entry {
  std::weak_ptr<SnapshotStore> store;
  const SnapshotStore* raw = nullptr;
};

std::mutex registry_mutex;
std::map<std::string, Entry, std::less<>>* registry = nullptr;  // freed once empty

}  // namespace

SnapshotStore::~SnapshotStore() {
  std::lock_guard lock(registry_mutex);
  if (!registry) return;
  auto at = registry->find(name_);
  if (at != registry->end() && at->second.raw == this) registry->erase(at);
  if (registry->empty()) {
    delete registry;
    registry = nullptr;
  }
}

void register_store(const std::shared_ptr<SnapshotStore>& store) {
  std::lock_guard lock(registry_mutex);
  if (!registry) registry = new std::map<std::string, Entry, std::less<>>();
  std::erase_if(*registry, [](const auto& e) { return e.second.store.expired(); });
  (*registry)[store->name()] = Entry{store, store.get()};
}

std::shared_ptr<SnapshotStore> store_for_context(std::optional<std::string_view> context) {
  std::lock_guard lock(registry_mutex);
  if (!registry) return nullptr;
  auto at = registry->find(context.value_or(kLegacyStoreName));
  return at == registry->end() ? nullptr : at->second.store.lock();
}

void unregister_store(std::string_view name) {
  std::shared_ptr<SnapshotStore> store;
  {
    std::lock_guard lock(registry_mutex);
    if (!registry) return;
    auto at = registry->find(name);
    if (at == registry->end()) return;
    store = at->second.store.lock();
    registry->erase(at);
  }
  // The store lock is never taken under the registry's.
  if (store) store->clear_snapshots();
}

}  // namespace quv::snapshots
