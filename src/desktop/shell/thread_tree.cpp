/*
 * Walks the threads of one host as a tree, to lay out its rows with archived branches folded away,
 * to tell whether a whole branch is archived and to add up what it spent; small helpers for the
 * lists and cards follow. The walks work on positions in the list's rows and keep their own stack
 * instead of recursing, so a deep tree cannot exhaust the call stack. The ids on the current path
 * are kept in a set, which ends a walk where parent links form a loop. Results may point into the
 * rows, so the list must stay unchanged while they are in use.
 */
#include "desktop/shell/thread_tree.hpp"

#include <algorithm>

#include "desktop/shell/thread_pane.hpp"

namespace velmoran::desktop::thread {

using shell::HostEntry;
using shell::ThreadList;

namespace {

using protocol::ThreadSummary;

// The children of the row at `pos` not on the path, in tree order.
std::vector<std::size_t> sorted_children(const ThreadList& list, std::size_t pos, const IdSet& path) {
  const auto& rows = list.rows();
  std::vector<std::size_t> out;
  for (std::size_t c : list.thread_children(rows[pos].id)) {
    if (!path.contains(rows[c].id)) out.push_back(c);
  }
  std::ranges::stable_sort(out, [&](std::size_t a, std::size_t b) { return child_before(rows[a], rows[b]); });
  return out;
}

// Whether the row at `start` and every row below it (by the path rule) is
// archived; the memo, by position (0 unknown, 1 no, 2 yes), keeps what each
// finished walk learnt, so a tree costs one walk in all.
bool archived_below(const ThreadList& list, std::size_t start, std::vector<std::uint8_t>& memo) {
  const auto& rows = list.rows();
  // An answer from an earlier walk that shared this memo ends the work here.
  if (memo[start]) return memo[start] == 2;
  struct Frame {
    std::size_t pos, next;
    bool all;
  };
  IdSet path{rows[start].id};
  std::vector<Frame> stack{{start, 0, rows[start].archived}};
  bool all = false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const auto& kids = list.thread_children(rows[f.pos].id);
    // The first child that is not archived settles the answer, so the remaining ones are not
    // visited.
    if (f.all && f.next < kids.size()) {
      const std::size_t c = kids[f.next++];
      // A child already on the path closes a loop; it is passed over and does not count against
      // the branch.
      if (path.contains(rows[c].id)) continue;
      if (memo[c]) {
        f.all = memo[c] == 2;
        continue;
      }
      path.insert(rows[c].id);
      // Pushing may move the frames and leave `f` dangling, so the loop starts over at once.
      stack.push_back({c, 0, rows[c].archived});
      continue;
    }
    all = f.all;
    memo[f.pos] = all ? 2 : 1;
    path.erase(rows[f.pos].id);
    stack.pop_back();
    // A "no" travels upwards: if A and B are archived but B's child C is not, C marks B and B
    // marks A, and the memo holds 1 for all three.
    if (!stack.empty() && !all) stack.back().all = false;
  }
  return all;
}

std::optional<std::size_t> position_of(const ThreadList& list, const ThreadSummary& t) {
  const auto& rows = list.rows();
  // A summary that lies in the rows themselves gives its position by address, without a lookup; a
  // copy from elsewhere is searched by id and may not be found.
  if (!rows.empty() && &t >= rows.data() && &t < rows.data() + rows.size()) {
    return static_cast<std::size_t>(&t - rows.data());
  }
  return list.position(t.id);
}

}  // namespace

bool child_before(const ThreadSummary& a, const ThreadSummary& b) {
  // A thread without a prompt time counts from its creation: one created at 10 comes before one
  // created at 5 but prompted at 20. The id breaks the last tie, so the order does not depend on
  // the input.
  const std::int64_t ka = a.prompted_at.value_or(a.created_at), kb = b.prompted_at.value_or(b.created_at);
  if (ka != kb) return ka < kb;
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  return a.id < b.id;
}

std::vector<const ThreadSummary*> collect_children(const ThreadList& list, std::string_view id) {
  std::vector<const ThreadSummary*> out;
  // The order is that of thread_children; child_before is not applied here.
  for (std::size_t c : list.thread_children(id)) out.push_back(&list.rows()[c]);
  return out;
}

bool subtree_archived(const ThreadList& list, const ThreadSummary& thread) {
  const auto pos = position_of(list, thread);
  // For a thread the list does not hold, only its own flag can be judged.
  if (!pos) return thread.archived;
  std::vector<std::uint8_t> memo(list.rows().size(), 0);
  return archived_below(list, *pos, memo);
}

std::vector<TreeRow> flatten_thread_tree(const ThreadList& list, const IdSet& keep_visible, const IdSet& expanded,
                                         const ThreadSummary& root) {
  std::vector<TreeRow> out;
  const auto start = position_of(list, root);
  if (!start) {
    // This row points at the caller's own summary, which must outlive the result.
    out.push_back({&root, 0});
    return out;
  }
  const auto& rows = list.rows();
  // One memo serves the whole layout, so a branch judged for its parent is not walked again
  // further down.
  std::vector<std::uint8_t> memo(rows.size(), 0);
  struct Frame {
    std::size_t pos, depth;
    bool group, open;
    std::vector<std::size_t> shown, folded;
    std::size_t next = 0;
    bool in_fold = false;
  };
  IdSet path;
  std::vector<Frame> stack;
  auto visit = [&](std::size_t pos, std::size_t depth, bool group) {
    out.push_back({&rows[pos], depth});
    // The row joins the path before its children are gathered, so a thread that names itself as
    // parent is not listed below itself.
    path.insert(rows[pos].id);
    Frame f{pos, depth, group, expanded.contains(rows[pos].id), {}, {}};
    for (std::size_t c : sorted_children(list, pos, path)) {
      // Inside an opened fold everything shows, with no further folds. Elsewhere an archived
      // branch folds unless keep_visible names it, and that counts only while the fold is closed;
      // once open, the branch is listed under it.
      const bool shown = group || !archived_below(list, c, memo) || (!f.open && keep_visible.contains(rows[c].id));
      (shown ? f.shown : f.folded).push_back(c);
    }
    stack.push_back(std::move(f));
  };
  visit(*start, 0, false);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const auto& part = f.in_fold ? f.folded : f.shown;
    if (f.next < part.size()) {
      const std::size_t c = part[f.next++];
      // visit pushes a frame, so `f` must not be used after this call.
      visit(c, f.depth + 1, f.group || f.in_fold);
      continue;
    }
    if (!f.in_fold && !f.folded.empty()) {
      // The fold's own row has no thread, only its state, its count and the parent's id. For a
      // root with one live and two archived children the rows are the root at depth 0, then the
      // live child and a fold of 2 at depth 1; if open, the two follow at depth 1 as well.
      out.push_back({nullptr, f.depth + 1, f.open, f.folded.size(), rows[f.pos].id});
      f.in_fold = true;
      // A closed fold starts at its end, so the next round finds nothing left and drops the frame.
      f.next = f.open ? 0 : f.folded.size();
      continue;
    }
    path.erase(rows[f.pos].id);
    stack.pop_back();
  }
  return out;
}

protocol::Spend thread_spend_total(const ThreadList& list, const ThreadSummary& thread) {
  // The thread's own spend is the starting value; the walk adds only what lies below it.
  protocol::Spend total = thread.spend;
  const auto start = position_of(list, thread);
  if (!start) return total;
  const auto& rows = list.rows();
  struct Frame {
    std::size_t pos, next = 0;
  };
  IdSet path{rows[*start].id};
  std::vector<Frame> stack{{*start}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const auto& kids = list.thread_children(rows[f.pos].id);
    if (f.next == kids.size()) {
      path.erase(rows[f.pos].id);
      stack.pop_back();
      continue;
    }
    const std::size_t c = kids[f.next++];
    // An id already on the path is not added again, which keeps a loop from counting without end.
    if (!path.insert(rows[c].id).second) continue;
    const auto& s = rows[c].spend;
    total.input += s.input;
    total.output += s.output;
    total.cached += s.cached;
    total.cost += s.cost;
    stack.push_back({c});
  }
  return total;
}

bool in_workpool(const HostEntry* host, const ThreadSummary& t) {
  // Without a host, no descendant counts as busy.
  const auto c = thread_state(t, host && host->threads.has_busy_descendant(t.id));
  return c == ThreadState::Running || c == ThreadState::Busy;
}

int list_rank(const HostEntry* host, const ThreadSummary& t) {
  // The enum's numbers are the rank, from Running at 0 to Archived at 5, so renumbering them
  // reorders whatever sorts by it.
  return static_cast<int>(thread_state(t, host && host->threads.has_busy_descendant(t.id)));
}

std::string format_age(std::int64_t ms) {
  constexpr std::int64_t kMinute = 60'000, kHour = 60 * kMinute, kDay = 24 * kHour;
  // Negative ages also give "now". Larger ones are rounded down to whole units: 5'400'000 ms, an
  // hour and a half, gives "1h".
  if (ms < kMinute) return "now";
  if (ms < kHour) return std::to_string(ms / kMinute) + "m";
  if (ms < kDay) return std::to_string(ms / kHour) + "h";
  return std::to_string(ms / kDay) + "d";
}

std::string_view model_short_name(std::string_view model) {
  // A trailing "/" leaves an empty last part: the part before it names the model.
  const auto end = model.find_last_not_of('/');
  if (end == std::string_view::npos) return {};
  model = model.substr(0, end + 1);
  const auto slash = model.rfind('/');
  // The result is a view into the caller's string and lives no longer than it. "a/b/" gives "b".
  return slash == std::string_view::npos ? model : model.substr(slash + 1);
}

OriginIcons card_origin_icons(std::string_view host, const ThreadSummary& thread) {
  OriginIcons icons;
  if (host != "local") icons.host = "server";
  if (!thread.model) return icons;
  std::string_view model = *thread.model, provider;
  bool has_provider = false;
  // The split is at the first "/", so later ones stay in the model's name: "x/y/gpt" leaves
  // "y/gpt", which does not start with "gpt" and gets "sparkles".
  if (const auto slash = model.find('/'); slash != std::string_view::npos) {
    provider = model.substr(0, slash);
    model = model.substr(slash + 1);
    has_provider = true;
  }
  const bool openai_name = model.starts_with("gpt") || model.starts_with("o1") || model.starts_with("o3") ||
                           model.starts_with("o4");
  // The order decides mixed cases: a name containing "claude" gets that icon even under the
  // provider "openai".
  if (has_provider && provider == "anthropic") icons.model = "claude";
  else if (model.find("claude") != std::string_view::npos) icons.model = "claude";
  else if (has_provider && provider == "openai") icons.model = "openai";
  else if (openai_name) icons.model = "openai";
  else icons.model = "sparkles";
  return icons;
}

}  // namespace velmoran::desktop::thread
