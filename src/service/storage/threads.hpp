#pragma once

// Thread rows: create, list, fork and delete, and a thread's descendants.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "protocol/thread_summary.hpp"
#include "service/storage/database.hpp"

namespace velmoran::service::storage {

// The new thread's summary, built without reading the row back.
Result<protocol::ThreadSummary> insert_thread(Store& store, const std::string& id,
                                              const std::string& project_id, const std::string& cwd,
                                              const std::optional<std::string>& parent_id,
                                              const std::optional<std::string>& name, std::int64_t now);

// Every thread, newest updated_at first, with the fields storage knows; the
// live ones are left at their defaults.
Result<std::vector<protocol::ThreadSummary>> load_threads(Store& store);

// A thread as listed, with the rowid that ties it to the changes of its row
// (ListChanges). Threads of equal updated_at list by descending rowid.
struct ListedThread {
  std::int64_t row = 0;
  protocol::ThreadSummary summary;
};
// Where a thread lists: newest updated_at first, then highest rowid.
struct ListPlace {
  std::int64_t updated_at = 0;
  std::int64_t row = 0;
};
inline bool listed_before(ListPlace a, ListPlace b) {
  return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.row > b.row;
}

// The threads of `rows` that exist, or every thread when none are given, in
// list order, without their asks and pins.
Result<std::vector<ListedThread>> load_thread_rows(Store& store,
                                                   const std::optional<std::vector<std::int64_t>>& rows);

template <class T>
using ByThread = std::unordered_map<std::string, std::vector<T>>;
// Open asks by thread, oldest first; one that no longer reads is left out.
Result<ByThread<protocol::Ask>> asks_by_thread(Store& store);
// Pinned entry ids by thread, in the order pinned.
Result<ByThread<std::string>> pins_by_thread(Store& store);
// Takes the thread's list out of `map`; empty when it has none.
template <class T>
std::vector<T> take_thread_list(ByThread<T>& map, const std::string& thread) {
  auto it = map.find(thread);
  if (it == map.end()) return {};
  return std::move(it->second);
}

// A new thread `new_id` holding the branch of `source` that ends at
// `entry_id`, each entry copied as stored. It keeps the source's project,
// folder, name, model, effort and tools; it is locked only when the source
// is and the branch holds a body this host cannot read.
Result<protocol::ThreadSummary> fork_thread_rows(Store& store, const std::string& source,
                                                 const std::string& entry_id, const std::string& new_id,
                                                 std::int64_t now);

// Deletes the thread's row, log, index rows, asks and pins, all or none.
// Rows left under an unknown id are removed too, and it then fails with
// "no such thread".
Result<void> delete_thread_rows(Store& store, const std::string& id);

// The id itself first (known or not), then every descendant through
// parent_id.
Result<std::vector<std::string>> thread_subtree(Store& store, const std::string& id);

}  // namespace velmoran::service::storage
