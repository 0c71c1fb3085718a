/*
 * Turns a thread's live events, stored entries and summary into what the panes and thread lists
 * show. Events build up a LiveTurn, from which complete_lines takes the part of a block that is
 * ready to show, while stored entries become transcript rows along one branch. Summaries are
 * reduced to a state that both filters and orders the inbox and the workpool. The text that
 * stored_pane_value writes is read back by parse_pane_value, so the two must change together.
 */
#include "desktop/shell/thread_pane.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "desktop/shell/host_entry.hpp"
#include "protocol/text_limits.hpp"

namespace velmoran::desktop::thread {

using shell::HostEntry;

namespace {

// A live turn holds no more than an entry may: an event's index alone
// would size the block list, and deltas could grow a block without end.
constexpr std::uint64_t kMaxLiveBlocks = 4096;

// Puts a block at `index`, padding with empty text blocks; past the bound
// it is dropped.
void put_block(LiveTurn& turn, std::uint64_t index, LiveBlock block) {
  // Tested before index + 1 is formed, which would wrap to 0 for the largest index. 4095 is the
  // last index taken.
  if (index >= kMaxLiveBlocks) return;
  if (index >= turn.blocks.size()) turn.blocks.resize(index + 1);
  turn.blocks[index] = std::move(block);
}

// True when the lines given by complete_lines may have changed: a newline came in or the block was
// cut. A delta within a line only adds to the text held.
bool apply_delta(LiveTurn& turn, std::uint64_t index, const std::string& delta, LiveBlock::Kind kind) {
  if (index < turn.blocks.size() && turn.blocks[index].kind != LiveBlock::Tool) {
    LiveBlock& block = turn.blocks[index];
    // Once cut, a block takes no more text, so nothing is joined on after the gap.
    if (delta.empty() || block.cut) return false;
    block.text += delta;
    const std::size_t kept = protocol::fitting_start(protocol::TextKind::text, block.text).size();
    if (kept < block.text.size()) {
      // Just the start that fits is kept. The cut counts as a change even without a newline, since
      // complete_lines now ends the block with an ellipsis.
      block.text.resize(kept);
      block.cut = true;
      return true;
    }
  } else {
    put_block(turn, index, LiveBlock{kind, delta, std::nullopt});
  }
  return delta.find('\n') != std::string::npos;
}

// The transcript's text normalisation, used to match queued texts.
std::string_view normalised(std::string_view text) { return text::trim(split_image_references(text).body); }

}  // namespace

// The part of a block that ends in a full line: "a\nbc" gives "a\n", and "bc" alone gives nothing
// yet. Tool blocks pass through whole.
std::optional<LiveBlock> complete_lines(const LiveBlock& block) {
  if (block.kind == LiveBlock::Tool) return block;
  const std::size_t last = block.text.rfind('\n');
  // Comes before the npos test on purpose. In a cut block without a newline, npos + 1 wraps to 0,
  // so the result is the ellipsis line alone; "a\nbc" when cut gives "a\n…\n".
  if (block.cut) return LiveBlock{block.kind, block.text.substr(0, last + 1) + "…\n", std::nullopt, true};
  if (last == std::string::npos) return std::nullopt;
  return LiveBlock{block.kind, block.text.substr(0, last + 1), std::nullopt};
}

void reset_live_turn(LiveTurn& turn) {
  turn.blocks.clear();
  turn.queue.clear();
  turn.answers.clear();
  turn.running_tools.clear();
}

// Returns whether the event calls for drawing again; kinds not handled here leave the turn as it
// was. `now` is kept as the start time of a tool.
bool apply_live_event(LiveTurn& turn, const protocol::Event& event, std::int64_t now) {
  return std::visit(
      [&](const auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, protocol::Event::RunEnd>) {
          reset_live_turn(turn);
          return true;
        } else if constexpr (std::is_same_v<E, protocol::Event::MessageStart>) {
          // Block indices belong to one message, so the next one starts on an empty list. The
          // queue and the running tools outlast it.
          turn.blocks.clear();
          return true;
        } else if constexpr (std::is_same_v<E, protocol::Event::Text>) {
          return apply_delta(turn, e.index, e.delta, LiveBlock::Text);
        } else if constexpr (std::is_same_v<E, protocol::Event::Thinking>) {
          return apply_delta(turn, e.index, e.delta, LiveBlock::Thinking);
        } else if constexpr (std::is_same_v<E, protocol::Event::ToolCall>) {
          put_block(turn, e.index, LiveBlock{LiveBlock::Tool, {}, tool_call_step(e.id, e.name, e.input)});
          return true;
        } else if constexpr (std::is_same_v<E, protocol::Event::ToolStart>) {
          turn.running_tools[e.id] = now;
          return true;
        } else if constexpr (std::is_same_v<E, protocol::Event::ToolEnd>) {
          turn.running_tools.erase(e.id);
          return true;
        } else if constexpr (std::is_same_v<E, protocol::Event::Queue>) {
          // The event replaces all steering messages, but a queued follow-up goes only if the
          // event lists the same normalised text. With "a" and "b" queued as follow-ups and an
          // event listing just "b", "a" stays and "b" is added again behind it.
          std::erase_if(turn.queue, [&](const QueuedMessage& q) {
            return q.steering || std::ranges::any_of(e.follow_up, [&](const std::string& f) {
                     return normalised(f) == normalised(q.text);
                   });
          });
          // One counter runs through both lists, so the order of the two append calls matters:
          // with two steering texts, ids[2] belongs to the first follow-up. Texts beyond the end
          // of `ids` get no id.
          std::size_t k = 0;
          const auto append = [&](const std::vector<std::string>& texts, bool steering) {
            for (const auto& text : texts) {
              std::optional<std::string> id = k < e.ids.size() ? std::optional(e.ids[k]) : std::nullopt;
              turn.queue.push_back(QueuedMessage{text, std::move(id), steering});
              ++k;
            }
          };
          append(e.steering, true);
          append(e.follow_up, false);
          return true;
        } else {
          return false;
        }
      },
      static_cast<const protocol::Event::variant&>(event));
}

// One field per line, the kind first. Pane kinds not named here give no value to store.
std::optional<std::string> stored_pane_value(const Pane& p) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, pane::Inbox>) return "inbox";
        if constexpr (std::is_same_v<V, pane::Workpool>) return "workpool";
        if constexpr (std::is_same_v<V, pane::Project>) return "project\n" + v.key;
        if constexpr (std::is_same_v<V, pane::Thread>) return "thread\n" + v.pane->host + "\n" + v.pane->thread_id;
        return std::nullopt;
      },
      p);
}

// "thread\nbox\nt1" splits into three parts and gives a thread to open. The number of parts must
// match the kind exactly; "inbox", an empty value and unknown text all come out as monostate.
RestoredPane parse_pane_value(std::string_view value) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t nl = value.find('\n', from);
    parts.push_back(value.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  if (parts.size() == 1 && parts[0] == "workpool") return pane::Workpool{};
  if (parts.size() == 2 && parts[0] == "project") return pane::Project{std::string(parts[1])};
  if (parts.size() == 3 && parts[0] == "thread") return ThreadToOpen{std::string(parts[1]), std::string(parts[2])};
  return std::monostate{};
}

// Only forgets what was indexed; the loop in `find` fills the index again.
void EntryIndex::rebuild(const std::vector<protocol::Entry>& entries) const {
  at_.clear();
  base_ = entries.data();
  indexed_ = 0;
}

const protocol::Entry* EntryIndex::find(const std::vector<protocol::Entry>& entries, std::string_view id) const {
  // A moved buffer or a shorter list means the stored positions no longer hold. Plain appends in
  // the same buffer keep the index, and only the new entries are added.
  if (base_ != entries.data() || indexed_ > entries.size()) rebuild(entries);
  for (int pass = 0; pass < 2; ++pass) {
    // try_emplace keeps the first position when an id occurs twice.
    for (; indexed_ < entries.size(); ++indexed_) at_.try_emplace(entries[indexed_].id, indexed_);
    const auto found = at_.find(id);
    if (found == at_.end()) return nullptr;
    // The position is checked against the entry itself, as entries may have changed within the
    // same buffer. On a mismatch the index is built afresh and the second pass looks once more.
    if (found->second < entries.size() && entries[found->second].id == id) return &entries[found->second];
    rebuild(entries);
  }
  return nullptr;
}

TranscriptModel build_rows(const std::vector<const protocol::Entry*>& branch) {
  TranscriptModel model;
  model.rows.reserve(branch.size());
  model.row_entry_ids.reserve(branch.size(), branch.empty() ? 0 : branch.back()->id.size());
  for (const auto* e : branch) add_transcript_entry(model, *e);
  return model;
}

TranscriptModel rows_for_entries(const std::vector<protocol::Entry>& entries) {
  if (entries.empty()) return {};
  // The last entry stored is taken as the tip, so entries off its branch get no row.
  return build_rows(protocol::branch_to_entry(entries, entries.back().id));
}

void reset_transcript_list(ThreadPane& p) {
  ui::ListState& list = *p.transcript_list;
  // The list holds one item more than the transcript has rows.
  const std::size_t count = p.transcript.rows.size() + 1;
  if (list.is_following_end()) {
    list.reset(count);
    return;
  }
  // Read before the reset and put back after it, so a reader who has scrolled away from the end
  // keeps their place.
  const auto position = list.logical_scroll_top();
  list.reset(count);
  list.scroll_to(position);
}

// The first match wins: a running thread shows as running even when archived, and an archived one
// never shows as asking. Without a host, descendants are not looked at and the last outcome counts
// as finished.
widgets::ThreadStatus thread_status(const protocol::ThreadSummary& t, const HostEntry* host) {
  using S = widgets::ThreadStatus;
  if (!t.asks.empty() && !t.archived) return S::Asking;
  if (t.running_since) return S::Running;
  if (t.archived) return S::Archived;
  if (t.snoozed) return S::Snoozed;
  if (t.jobs > 0) return S::Waiting;
  if (host && host->threads.has_busy_descendant(t.id)) return S::Waiting;
  switch (host ? last_outcome(*host, t.id) : shell::RunOutcome::finished) {
    case shell::RunOutcome::failed: return S::Failed;
    case shell::RunOutcome::interrupted: return S::Interrupted;
    case shell::RunOutcome::unsettled: return S::Unsettled;
    case shell::RunOutcome::finished: break;
  }
  return S::Done;
}

// Follows the order of thread_status but knows nothing of outcomes: a failed or interrupted run is
// Done here.
ThreadState thread_state(const protocol::ThreadSummary& t, bool busy_descendant) {
  if (!t.asks.empty() && !t.archived) return ThreadState::Asking;
  if (t.archived || t.running_since) return t.running_since ? ThreadState::Running : ThreadState::Archived;
  if (t.snoozed) return ThreadState::Snoozed;
  if (t.jobs > 0 || busy_descendant) return ThreadState::Busy;
  return ThreadState::Done;
}

// Sorts by the least important key first; each stable sort keeps the earlier order among equals.
// The result goes by state, then pinned, then latest start of a running thread, then latest
// update. Two unpinned Done threads updated at 5 and 9 come out as 9, 5; pinning the one at 5 puts
// it first.
std::vector<ListedThread> order_threads(std::vector<ListedThread> all) {
  std::ranges::stable_sort(all, std::greater{}, [](const ListedThread& l) { return l.thread->updated_at; });
  std::ranges::stable_sort(all, [](const ListedThread& a, const ListedThread& b) {
    const auto& ra = a.thread->running_since;
    const auto& rb = b.thread->running_since;
    if (ra && rb) return *ra > *rb;
    return ra.has_value() && !rb.has_value();
  });
  std::ranges::stable_sort(all, [](const ListedThread& a, const ListedThread& b) {
    const auto ca = thread_state(*a.thread, a.busy_descendant);
    const auto cb = thread_state(*b.thread, b.busy_descendant);
    // States rank in the order ThreadState declares them, so reordering that enum reorders the
    // lists. A pin lifts a thread only within its own state.
    if (ca != cb) return ca < cb;
    return a.thread->pinned && !b.thread->pinned;
  });
  return all;
}

namespace {

std::vector<ListedThread> sorted_list(std::vector<ListedThread> all, bool inbox) {
  std::erase_if(all, [&](const ListedThread& l) {
    // Child threads are in neither list; they count only through the busy_descendant flag.
    if (l.thread->parent_id) return true;
    const ThreadState c = thread_state(*l.thread, l.busy_descendant);
    const bool in_inbox = c == ThreadState::Asking || c == ThreadState::Done || c == ThreadState::Snoozed;
    const bool in_workpool = c == ThreadState::Running || c == ThreadState::Busy;
    // An archived thread that is not running fits neither set, so both lists leave it out.
    return inbox ? !in_inbox : !in_workpool;
  });
  return order_threads(std::move(all));
}

}  // namespace

std::vector<ListedThread> inbox_threads(std::vector<ListedThread> all) { return sorted_list(std::move(all), true); }
std::vector<ListedThread> workpool_threads(std::vector<ListedThread> all) { return sorted_list(std::move(all), false); }

}  // namespace velmoran::desktop::thread
