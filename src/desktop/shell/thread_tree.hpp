#pragma once

// A host's threads as trees and the small per-thread tests the lists and
// the sidebar build on: child order, the flattened tree with its archived
// folds, the Workpool test, the list rank, spend over a sub-agent tree, and
// the short texts and icons of rows and cards. Parent ids come from hosts,
// so every walk keeps the ids of its current path and never follows a child
// already on it: cycles and self-parents end, and deep chains never recurse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "desktop/shell/host_entry.hpp"
#include "protocol/thread_summary.hpp"

namespace velmoran::desktop::thread {

using IdSet = std::unordered_set<std::string>;

// One row of a flattened tree: a thread at a depth, or the fold that stands
// for a thread's fully archived child subtrees (thread null).
struct TreeRow {
  const protocol::ThreadSummary* thread = nullptr;
  std::size_t depth = 0;
  // The fold's:
  bool expanded = false;
  std::size_t count = 0;
  std::string parent_id;
};

// Children in tree order: by prompted_at (else created_at), then
// created_at, then id bytewise.
bool child_before(const protocol::ThreadSummary& a, const protocol::ThreadSummary& b);
// The children of `id` in list order.
std::vector<const protocol::ThreadSummary*> collect_children(const shell::ThreadList& list, std::string_view id);

// Whether the thread and everything below it is archived.
bool subtree_archived(const shell::ThreadList& list, const protocol::ThreadSummary& thread);
// The thread's row, its live children's subtrees, then one fold row for its
// fully archived child subtrees (opened: followed by them). Threads in
// keep_visible stay rows while their parent's fold is closed.
std::vector<TreeRow> flatten_thread_tree(const shell::ThreadList& list, const IdSet& keep_visible, const IdSet& expanded,
                                         const protocol::ThreadSummary& root);
// The thread's spend plus that of every thread below it.
protocol::Spend thread_spend_total(const shell::ThreadList& list, const protocol::ThreadSummary& thread);

// Whether an agent is at work on the thread or below it (the Workpool); a
// missing host counts as nothing below.
bool in_workpool(const shell::HostEntry* host, const protocol::ThreadSummary& thread);
// The list rank, lower first: 0 running, 1 at work below or in jobs, 2
// asking, 3 idle, 4 snoozed, 5 archived.
int list_rank(const shell::HostEntry* host, const protocol::ThreadSummary& thread);

// "now", "<m>m", "<h>h" or "<d>d", rounded down.
std::string format_age(std::int64_t ms);
// The model text after its last "/", empty last parts skipped.
std::string_view model_short_name(std::string_view model);

// The icons of a card: the host's ("server", none for "local") and the
// model family's ("claude", "openai" or "sparkles"; none without a model).
struct OriginIcons {
  std::optional<std::string_view> host, model;
};
OriginIcons card_origin_icons(std::string_view host, const protocol::ThreadSummary& thread);

// Rows of (host, thread) split into those not archived and those archived,
// each in the given order.
template <class Row>
std::pair<std::vector<Row>, std::vector<Row>> split_archived(std::vector<Row> rows) {
  std::pair<std::vector<Row>, std::vector<Row>> out;
  for (auto& r : rows) (r.thread->archived ? out.second : out.first).push_back(std::move(r));
  return out;
}

}  // namespace velmoran::desktop::thread
