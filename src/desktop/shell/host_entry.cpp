/*
 * Keeps and derives what the app knows of a host: its threads and their tree, how their last runs
 * ended, its projects, and the form it takes when loaded from the cache. ThreadList answers
 * lookups from an index that changed() drops and the next lookup rebuilds. Cached rows get the
 * outbox's changes laid over them, so edits still waiting to be sent stay visible. The remaining
 * functions are independent helpers for transcript pages, usage buckets, folder paths and messages
 * about a host.
 */
#include "desktop/shell/host_entry.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>

#include "base/text.hpp"

namespace velmoran::desktop::shell {

// Two passes, as a parent may come after its children in the rows. The positions are valid for
// just this order of rows; if an id occurs twice, by_id keeps the later row.
ThreadIndex build_thread_index(const std::vector<protocol::ThreadSummary>& rows) {
  ThreadIndex index;
  index.busy_below.assign(rows.size(), false);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    index.by_id[rows[i].id] = i;
    if (rows[i].parent_id) index.children[*rows[i].parent_id].push_back(i);
  }
  for (const auto& row : rows) {
    // A thread's own work marks its ancestors, not itself. Unlike thread_at_work, this leaves
    // setup out.
    const bool busy = row.running_since || row.jobs > 0;
    if (!busy || !row.parent_id) continue;
    // Up the parents; an ancestor marked already has had its own walk.
    for (const std::string* parent = &*row.parent_id;;) {
      auto found = index.by_id.find(*parent);
      // Ends the walk at a parent that is not in the list, and also keeps a cycle of parents from
      // looping forever.
      if (found == index.by_id.end() || index.busy_below[found->second]) break;
      index.busy_below[found->second] = true;
      if (!rows[found->second].parent_id) break;
      parent = &*rows[found->second].parent_id;
    }
  }
  return index;
}

void ThreadList::changed() {
  // One counter serves all lists, so two lists never share a version from here, and swapping one
  // for another shows as a change too.
  static std::atomic<std::uint64_t> versions{0};
  index_.reset();
  version_ = ++versions;
}

// The result refers into the index, or to a shared empty list, so it must not be kept across a
// change of the rows.
const std::vector<std::size_t>& ThreadList::thread_children(std::string_view id) const {
  static const std::vector<std::size_t> kNone;
  const auto& children = index().children;
  auto found = children.find(std::string(id));
  return found == children.end() ? kNone : found->second;
}

std::optional<std::size_t> ThreadList::position(std::string_view id) const {
  const auto& by_id = index().by_id;
  auto found = by_id.find(std::string(id));
  if (found == by_id.end()) return std::nullopt;
  return found->second;
}

const ThreadIndex& ThreadList::index() const {
  if (!index_) index_ = build_thread_index(rows_);
  return *index_;
}

// The pointer leads into the rows themselves and may dangle once they are edited.
const protocol::ThreadSummary* ThreadList::find_thread_row(std::string_view id) const {
  const auto& by_id = index().by_id;
  auto found = by_id.find(std::string(id));
  return found == by_id.end() ? nullptr : &rows_[found->second];
}

bool ThreadList::has_busy_descendant(std::string_view id) const {
  const auto& i = index();
  auto found = i.by_id.find(std::string(id));
  return found != i.by_id.end() && i.busy_below[found->second];
}

void remove_thread_rows(ThreadList& list, std::string_view id) {
  std::erase_if(list.edit(), [&](const protocol::ThreadSummary& t) { return t.id == id; });
}

bool thread_at_work(const protocol::ThreadSummary& thread) {
  return thread.running_since || thread.jobs > 0 || thread.setup;
}

std::size_t busy_threads(const ThreadList& list) {
  return static_cast<std::size_t>(std::ranges::count_if(list.rows(), thread_at_work));
}

namespace {

// How a run ended, when the entry says; a step of a run says it has not
// ended with that entry.
std::optional<RunOutcome> outcome_of(const protocol::Body& body) {
  if (const auto* reply = std::get_if<protocol::Assistant>(&body)) {
    // The model stopped to call a tool, so the run goes on after this entry.
    if (reply->stop == protocol::Stop::tool_use) return RunOutcome::unsettled;
    return reply->stop == protocol::Stop::error ? RunOutcome::failed : RunOutcome::finished;
  }
  if (std::holds_alternative<protocol::body::User>(body) || std::holds_alternative<protocol::ToolResult>(body)) {
    return RunOutcome::unsettled;
  }
  const auto* notice = std::get_if<protocol::Notice>(&body);
  const auto* info = notice ? std::get_if<protocol::Notice::Info>(notice) : nullptr;
  if (info && info->text == protocol::notice::kInterrupted) return RunOutcome::interrupted;
  if (info && info->text == protocol::notice::kStoppedUnstored) return RunOutcome::failed;
  // Other entries say nothing about the run, and note_outcome then leaves the record alone.
  return std::nullopt;
}

}  // namespace

// Records the newest outcome and tells whether the thread's mark changes. After a failure at seq
// 5, a user entry at seq 6 is stored as unsettled but returns false; a final reply at seq 9 then
// returns true.
bool note_outcome(HostEntry& host, const std::string& thread_id, const protocol::Entry& entry) {
  const auto outcome = outcome_of(entry.body);
  if (!outcome) return false;
  const LastRun now{entry.seq, *outcome};
  auto [at, added] = host.last_runs.try_emplace(thread_id, now);
  // A run's step shows nothing while it runs: the run's own mark stands
  // until the list says it stopped, and that redraws.
  if (added) return now.outcome != RunOutcome::finished && now.outcome != RunOutcome::unsettled;
  // Entries can arrive out of order, as with an older page; an older one must not replace a newer
  // outcome.
  if (at->second.seq > now.seq) return false;
  const bool changed = at->second.outcome != now.outcome && now.outcome != RunOutcome::unsettled;
  at->second = now;
  return changed;
}

// A thread without a record counts as finished, which is why a first finished outcome is no change
// to note_outcome.
RunOutcome last_outcome(const HostEntry& host, std::string_view thread_id) {
  const auto found = host.last_runs.find(std::string(thread_id));
  return found == host.last_runs.end() ? RunOutcome::finished : found->second.outcome;
}

// An id already listed is not looked for; with two rows of one id, lookups would find the later
// row, not this one.
void insert_thread_front(ThreadList& list, protocol::ThreadSummary summary) {
  auto& rows = list.edit();
  rows.insert(rows.begin(), std::move(summary));
}

void apply_outbox(HostEntry& host) {
  // With nothing waiting, the rows are not opened for editing at all.
  if (host.outbox.changes().empty()) return;
  auto& threads = host.threads.edit();
  for (const auto& change : host.outbox.changes()) services::apply_change(change, host.projects, threads);
}

HostEntry reload_host_from_cache(std::string name, services::HostAddress address, services::DesktopCache& cache) {
  HostEntry entry;
  // A failed read of the projects or threads gives an empty list, so the host still loads.
  entry.projects = cache.read_projects(name).value_or(std::vector<protocol::Project>{});
  entry.threads.replace(cache.read_threads(name).value_or(std::vector<protocol::ThreadSummary>{}));
  entry.models = cache.read_models(name);
  entry.outbox = services::OutboxQueue(cache.read_outbox(name));
  // Must follow the projects, threads and outbox, since it applies the last to the first two.
  apply_outbox(entry);
  entry.name = std::move(name);
  entry.address = std::move(address);
  return entry;
}

// Splits a page, sorted by seq, at the last held entry: later entries go to tail, the rest replace
// the held ones they cover. With 5 to 8 held, a page of 3 to 10 gives merged 3 to 8 and tail 9 and
// 10; a page of 3 to 6 gives merged 3 to 8, its 7 and 8 from held. With nothing held, the whole
// page is tail.
MergedPage merge_entry_page(std::vector<protocol::Entry> page, const std::vector<protocol::Entry>& held,
                            std::optional<std::uint64_t> trimmed_upto) {
  std::size_t split = 0;
  if (!held.empty()) {
    const auto last = held.back().seq;
    split = static_cast<std::size_t>(
        std::ranges::upper_bound(page, last, {}, &protocol::Entry::seq) - page.begin());
  }
  MergedPage out;
  out.tail.assign(std::make_move_iterator(page.begin() + static_cast<std::ptrdiff_t>(split)),
                  std::make_move_iterator(page.end()));
  page.resize(split);
  out.merged = std::move(page);
  const std::optional<std::uint64_t> prefix_end =
      out.merged.empty() ? std::nullopt : std::optional(out.merged.back().seq);
  for (const auto& entry : held) {
    // Held entries up to trimmed_upto are dropped unless the page itself brought them.
    if ((!prefix_end || entry.seq > *prefix_end) && (!trimmed_upto || entry.seq > *trimmed_upto)) {
      out.merged.push_back(entry);
    }
  }
  return out;
}

std::uint64_t usage_bucket_ms(std::int64_t since, std::int64_t until) {
  // Each limit is 61 times its bucket, so a span takes the finest bucket that fits fewer than 61
  // times. A day, 86'400'000 ms, is below 109'800'000 and gets half-hour buckets, 48 of them.
  constexpr std::array<std::pair<std::uint64_t, std::uint64_t>, 10> kBuckets{{
      {54'900'000, 900'000},
      {109'800'000, 1'800'000},
      {219'600'000, 3'600'000},
      {439'200'000, 7'200'000},
      {658'800'000, 10'800'000},
      {1'317'600'000, 21'600'000},
      {2'635'200'000, 43'200'000},
      {5'270'400'000, 86'400'000},
      {10'540'800'000, 172'800'000},
      {36'892'800'000, 604'800'000},
  }};
  if (until <= since) return kBuckets.front().second;
  // Subtracting as unsigned keeps a span between far negative and far positive times from
  // overflowing.
  const std::uint64_t span = static_cast<std::uint64_t>(until) - static_cast<std::uint64_t>(since);
  for (const auto& [below, bucket] : kBuckets) {
    if (span < below) return bucket;
  }
  return 2'592'000'000;
}

namespace {

bool windows_shaped(std::string_view path) {
  // The cast matters because std::isalpha is undefined for negative char values, which UTF-8 bytes
  // can be.
  const bool drive = path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
  return drive || path.find('\\') != std::string_view::npos;
}

std::string folder_key(std::string_view path, bool windows) {
  auto separator = [windows](char c) { return c == '/' || (windows && c == '\\'); };
  while (path.size() > 1 && separator(path.back())) path.remove_suffix(1);
  if (!windows) return std::string(path);
  std::string key = text::unicode_lower(path);
  std::ranges::replace(key, '/', '\\');
  return key;
}

}  // namespace

// One Windows-shaped path makes both compare by Windows rules: "C:/Work/" and "c:\work" match,
// while "/srv/App" and "/srv/app" do not.
bool same_path(std::string_view a, std::string_view b) {
  const bool windows = windows_shaped(a) || windows_shaped(b);
  return folder_key(a, windows) == folder_key(b, windows);
}

const protocol::Project* find_project(const HostEntry& host, std::string_view id) {
  const auto it = std::ranges::find(host.projects, id, &protocol::Project::id);
  return it == host.projects.end() ? nullptr : &*it;
}

std::string host_error_toast(std::string_view host, std::string_view message) {
  constexpr std::string_view kUnknownRequest = "bad request: unknown variant";
  // Matches by prefix, as the rest of such a message varies with the request; that rest is not
  // shown.
  const std::string_view shown =
      message.starts_with(kUnknownRequest) ? "its service is too old for that; update it" : message;
  return std::string(host) + ": " + std::string(shown);
}

// A host without an entry counts as offline, here and in connected_host_name.
std::optional<std::string> offline_refusal(std::string_view host, const HostEntry* entry) {
  if (entry && entry->connected()) return std::nullopt;
  return std::string(host) + " is offline";
}

std::string connected_host_name(std::string_view host, const HostEntry* entry) {
  return std::string(host) + (entry && entry->connected() ? "" : " (offline)");
}

}  // namespace velmoran::desktop::shell
