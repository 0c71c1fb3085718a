/*
 * Keeps the last thread list and brings it up to date by merging the rows read again into those
 * that did not change. `refresh` decides between handing out the same list, a partial read and a
 * full one; `read` does the merge. `list_` and `rows_` run in parallel, entry k of one belonging
 * to entry k of the other, so they are replaced or dropped together.
 */
#include "service/storage/thread_list_cache.hpp"

#include <unordered_map>

#include "service/storage/threads.hpp"

namespace velmoran::service::storage {

Result<ThreadList> ThreadListCache::refresh(Store& store, ListChanges changes) {
  if (!list_ || changes.projects) {
    list_.reset();
    rows_.clear();
    // No old rows are left to copy asks and pins from, so both must be read.
    changes = ListChanges{.asks = true, .pins = true};
  } else if (changes.threads.empty() && !changes.asks && !changes.pins) {
    return list_;
  }
  auto list = read(store, changes);
  if (!list) {
    // These changes won't be reported again, so keeping the old list would leave it stale;
    // dropping it forces a full read.
    list_.reset();
    rows_.clear();
  }
  return list;
}

Result<ThreadList> ThreadListCache::read(Store& store, const ListChanges& changes) {
  std::optional<std::vector<std::int64_t>> wanted;
  // None asks for all rows, an empty list for no rows, in which case the query is skipped.
  if (list_) wanted.emplace(changes.threads.begin(), changes.threads.end());
  std::vector<ListedThread> fresh;
  if (!wanted || !wanted->empty()) {
    auto rows = load_thread_rows(store, wanted);
    if (!rows) return std::unexpected(std::move(rows.error()));
    fresh = std::move(*rows);
  }
  // Read again only when their tables changed; then every row takes its own.
  auto asks = changes.asks ? asks_by_thread(store) : ByThread<protocol::Ask>{};
  if (!asks) return std::unexpected(std::move(asks.error()));
  auto pins = changes.pins ? pins_by_thread(store) : ByThread<std::string>{};
  if (!pins) return std::unexpected(std::move(pins.error()));

  // A changed row keeps its asks and pins unless their own tables changed.
  const std::vector<protocol::ThreadSummary> none;
  // This refers into the old list, so `list_` must not be replaced before the merge ends.
  const auto& before = list_ ? *list_ : none;
  std::unordered_map<std::int64_t, std::size_t> changed_before;
  for (std::size_t k = 0; k < rows_.size(); ++k) {
    if (changes.threads.contains(rows_[k])) changed_before.emplace(rows_[k], k);
  }
  for (auto& row : fresh) {
    auto old = changed_before.find(row.row);
    // SQLite may reuse the rowid of a deleted thread, so the id must match too.
    if (old == changed_before.end() || before[old->second].id != row.summary.id) continue;
    row.summary.asks = before[old->second].asks;
    row.summary.pinned_entries = before[old->second].pinned_entries;
  }

  // Both runs are in list order: the rows kept and the rows read.
  auto list = std::make_shared<std::vector<protocol::ThreadSummary>>();
  std::vector<std::int64_t> rows;
  list->reserve(before.size() + fresh.size());
  rows.reserve(before.size() + fresh.size());
  auto add = [&](protocol::ThreadSummary summary, std::int64_t row) {
    if (changes.asks) summary.asks = take_thread_list(*asks, summary.id);
    if (changes.pins) summary.pinned_entries = take_thread_list(*pins, summary.id);
    list->push_back(std::move(summary));
    rows.push_back(row);
  };
  std::size_t k = 0;
  // Skips old copies of changed rows; one that was not read again thereby leaves the list.
  auto next_kept = [&] {
    while (k < rows_.size() && changes.threads.contains(rows_[k])) ++k;
    return k < rows_.size();
  };
  for (auto& row : fresh) {
    // With A and C kept and B read between them, A goes in, C stops the loop, B follows, and the
    // last loop adds C.
    while (next_kept() && listed_before({before[k].updated_at, rows_[k]}, {row.summary.updated_at, row.row})) {
      add(before[k], rows_[k]);
      ++k;
    }
    add(std::move(row.summary), row.row);
  }
  for (; next_kept(); ++k) add(before[k], rows_[k]);
  // A new vector takes over, so lists already handed out stay unchanged.
  list_ = std::move(list);
  rows_ = std::move(rows);
  return list_;
}

}  // namespace velmoran::service::storage
