// The open thread kept current: its host's full reply merged with what
// arrived meanwhile, entries appended to the rows, live events of the
// running turn, the images its rows show, and the views kept per thread.

#include "desktop/thread/open_thread.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/log.hpp"
#include "base/text.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::thread {

using shell::HostEntry;
using shell::MergedPage;
using shell::SharedState;
using shell::merge_entry_page;

namespace {

constexpr std::string_view kTarget = "velmoran_desktop::thread";
constexpr float kOverdraw = 300;
constexpr int kScrollTries = 10;
// Changes of the floating stack smaller than this are layout noise.
constexpr float kInsetNoise = 0.5f;

// The live run picked before it had a row of its own: the pick moves to the
// row that now holds that run, which the step log would otherwise no longer
// find under the live marker.
void keep_live_pick(ThreadPane& p) {
  const auto& rows = p.transcript.rows;
  if (p.expanded_run != kLiveRun || rows.empty()) return;
  if (const auto* run = std::get_if<row::Run>(&rows.back()); run && !run->ended_at) p.expanded_run = rows.size() - 1;
}

}  // namespace

std::unique_ptr<ThreadPane> OpenThread::make_pane(const std::string& host, const std::string& thread_id,
                                                  services::SharedCache& cache) {
  auto entries = cache.with([&](services::DesktopCache& c) { return c.read_transcript(host, thread_id); });
  auto pane = std::make_unique<ThreadPane>();
  pane->host = host;
  pane->thread_id = thread_id;
  if (entries) pane->entries = std::move(*entries);
  pane->transcript = rows_for_entries(pane->entries);
  pane->transcript_list = transcript_list(thread_id);
  const ui::ListState& list = *pane->transcript_list;
  // A row more than when the list was last shown, away from its end.
  pane->new_output = !list.is_following_end() && list.item_count() <= pane->transcript.rows.size();
  reset_transcript_list(*pane);
  restore_view(*pane);
  return pane;
}

std::shared_ptr<ui::ListState> OpenThread::transcript_list(const std::string& thread_id) {
  auto& list = lists_[thread_id];
  if (!list) {
    list = std::make_shared<ui::ListState>(
        0, ui::ListState::Alignment::Top, kOverdraw,
        [render = hooks_->render_row](std::size_t index, ui::Window& window, ui::App& app) {
          return render ? render(index, window, app) : ui::AnyElement(ui::div());
        });
    list->set_follow_end(true);
  }
  return list;
}

void OpenThread::restore_view(ThreadPane& pane) const {
  if (auto view = views_.find(pane.thread_id); view != views_.end()) {
    pane.expanded = view->second.expanded;
    pane.new_output = pane.new_output || view->second.new_output;
  }
}

void OpenThread::remember_view(const ThreadPane& p) {
  ThreadView& view = views_[p.thread_id];
  view.expanded = p.expanded;
  view.new_output = p.new_output;
  if (const auto run = p.expanded_run;
      run && *run < p.transcript.rows.size() && std::holds_alternative<row::Run>(p.transcript.rows[*run])) {
    if (const auto at = p.step_log.saved_offset()) view.step_log_at[*run] = *at;
    else view.step_log_at.erase(*run);
  }
}

void OpenThread::request_open_thread(ThreadPane& p, SharedState& shared) {
  const HostEntry* h = shared.find_host(p.host);
  if (!h || !h->connected()) return;
  p.request.id = shared.next_request_id();
  if (p.entries.empty()) {
    p.request.state = TranscriptRequest::AskedEmpty;
  } else {
    p.request.state = TranscriptRequest::AskedHolding;
    p.request.seq = p.entries.back().seq;
  }
  shared.send_to_host(p.host, protocol::request::GetThread{p.request.id, p.thread_id});
}

void OpenThread::jump_to_latest(ThreadPane& p) {
  p.pending_scroll.reset();
  p.transcript_list->set_follow_end(true);
}

bool OpenThread::set_bottom_inset(ThreadPane& p, float height) {
  if (std::abs(height - p.bottom_inset) < kInsetNoise) return false;
  p.bottom_inset = height;
  // The tail row carries the inset: only it is measured again.
  const std::size_t tail = p.transcript.rows.size();
  if (p.transcript_list && tail < p.transcript_list->item_count()) p.transcript_list->remeasure_items(tail, tail + 1);
  return true;
}

void OpenThread::toggle_step_expanded(ThreadPane& p, std::uint64_t row, std::uint64_t step, SharedState& shared) {
  if (!p.expanded.erase({row, step})) {
    p.expanded.insert({row, step});
    load_open_thread_images(p, shared, row);
  }
}

void OpenThread::on_thread(ThreadPane& p, std::uint64_t reply_to, std::vector<protocol::Entry> entries,
                           SharedState& shared) {
  const std::optional<std::uint64_t> last = entries.empty() ? std::nullopt : std::optional(entries.back().seq);
  std::optional<std::uint64_t> trimmed;
  if (p.request.state != TranscriptRequest::NotAsked && p.request.id == reply_to) {
    const bool holding = p.request.state == TranscriptRequest::AskedHolding;
    const std::uint64_t held = p.request.seq;
    p.request.state = TranscriptRequest::NotAsked;
    if (holding && (!last || *last < held)) {
      // The host's log is shorter than the one held: what it no longer has goes.
      const std::int64_t above = last ? static_cast<std::int64_t>(*last) : -1;
      auto deleted = shared.cache->with(
          [&](services::DesktopCache& c) { return c.delete_transcript_range(p.host, p.thread_id, above, held); });
      if (!deleted) log::error(kTarget, "cache: " + deleted.error().full());
      trimmed = held;
    }
  }
  MergedPage page = merge_entry_page(std::move(entries), p.entries, trimmed);
  p.transcript = rows_for_entries(page.merged);
  p.entries = std::move(page.merged);
  for (auto& entry : page.tail) add_entry_to_pane(p, std::move(entry));
  drop_answered_echoes(p);
  keep_live_pick(p);
  reset_transcript_list(p);
  // The host's whole log is here: a target it does not hold is no longer waited for.
  scroll_to_target_entry(p);
  p.target_entry.reset();
  load_open_thread_images(p, shared);
}

void OpenThread::scroll_to_target_entry(ThreadPane& p) {
  if (!p.target_entry) return;
  auto& ids = p.transcript.row_entry_ids;
  auto row = std::ranges::find(ids, *p.target_entry);
  if (row == ids.end()) {
    // On another branch: the rows follow the branch that holds it.
    if (std::ranges::find(p.entries, *p.target_entry, &protocol::Entry::id) == p.entries.end()) return;
    p.transcript = build_rows(protocol::branch_to_entry(p.entries, *p.target_entry));
    reset_transcript_list(p);
    row = std::ranges::find(ids, *p.target_entry);
    if (row == ids.end()) return;
  }
  const auto index = static_cast<std::size_t>(row - ids.begin());
  p.target_entry.reset();
  p.transcript_list->set_follow_end(false);
  p.transcript_list->scroll_to({index, 0});
  p.pending_scroll = PendingScroll{index, kScrollTries};
}

std::optional<std::size_t> OpenThread::add_entry_to_pane(ThreadPane& p, protocol::Entry entry) {
  const auto& rows = p.transcript.rows;
  const bool run_open = !rows.empty() && open_run(p.transcript) != nullptr;
  if (const auto* user = std::get_if<protocol::Body::User>(&entry.body)) {
    // A queued message enters the log under its queued id: its card goes,
    // in a run too.
    auto delivered = std::ranges::find(p.live.queue, std::optional(entry.id), &QueuedMessage::id);
    if (!run_open) {
      const std::string text = protocol::content_text(user->content);
      confirm_pending_message(p.pending, text);
      // Else the one queued message of its text: another of the same text
      // still waits its turn.
      if (delivered == p.live.queue.end()) {
        delivered = std::ranges::find_if(
            p.live.queue, [&](const QueuedMessage& q) { return text::trim(q.text) == text::trim(text); });
      }
    }
    if (delivered != p.live.queue.end()) p.live.queue.erase(delivered);
  } else if (std::holds_alternative<protocol::Assistant>(entry.body)) {
    p.live.blocks.clear();
  }
  const bool continues = p.entries.empty() || entry.parent_id == p.entries.back().id;
  p.entries.push_back(std::move(entry));
  if (!continues) {
    // An entry off an older one is the host's log showing an edit: the edit
    // sent is applied and never goes back into editing.
    p.pending_edit.reset();
    p.transcript = build_rows(protocol::branch_to_entry(p.entries, p.entries.back().id));
    return 0;
  }
  const std::size_t before = rows.size();
  // The row that was last may have changed in place (a run grows).
  if (!add_transcript_entry(p.transcript, p.entries.back())) return std::nullopt;
  return before == 0 ? 0 : before - 1;
}

void OpenThread::append_open_thread_entry(ThreadPane& p, protocol::Entry entry, SharedState& shared) {
  if (!p.entries.empty() && entry.seq <= p.entries.back().seq) {
    if (std::holds_alternative<protocol::Assistant>(entry.body) && !p.live.blocks.empty()) {
      p.live.blocks.clear();
      p.transcript_list->remeasure_items(p.transcript.rows.size(), p.transcript.rows.size() + 1);
    }
    return;
  }
  ui::ListState& list = *p.transcript_list;
  const std::size_t n = p.transcript.rows.size();
  const std::optional<std::size_t> changed = add_entry_to_pane(p, std::move(entry));
  drop_answered_echoes(p);
  keep_live_pick(p);
  const std::size_t now_rows = p.transcript.rows.size();
  if (now_rows > n) list.splice(n, n, now_rows - n);
  if (now_rows < n) list.splice(now_rows, n, 0);
  const bool follows = list.is_following_end();
  if (changed) {
    list.remeasure_items(*changed, std::min(n, now_rows));
    if (!follows) p.new_output = true;
  } else if (now_rows != n && !follows) {
    p.new_output = true;
  }
  list.remeasure_items(now_rows, now_rows + 1);
  load_open_thread_images(p, shared, changed.value_or(std::min(n, now_rows)));
}

bool OpenThread::on_live_event(ThreadPane& p, const protocol::Event& event, std::int64_t now) {
  // The host's queue now holds what was sent to it: shown from there, not twice.
  if (const auto* queue = std::get_if<protocol::Event::Queue>(&event)) drop_queued_pending(p.pending, queue->follow_up);
  if (!apply_live_event(p.live, event, now)) return false;
  // A reply answered ahead of the pushes can bring a message's entry before
  // the queue events that still list it: what the log holds is no card.
  if (std::holds_alternative<protocol::Event::Queue>(event)) {
    std::erase_if(p.live.queue, [&](const QueuedMessage& q) { return q.id && p.entry_index.find(p.entries, *q.id); });
  }
  ui::ListState& list = *p.transcript_list;
  if (!list.is_following_end()) p.new_output = true;
  const std::size_t rows = p.transcript.rows.size();
  list.remeasure_items(rows, rows + 1);
  return true;
}

void OpenThread::run_ended_refresh(ThreadPane& p) {
  reset_live_turn(p.live);
  const std::size_t rows = p.transcript.rows.size();
  p.transcript_list->remeasure_items(rows, rows + 1);
}

void OpenThread::load_open_thread_images(const ThreadPane& p, SharedState& shared, std::size_t from) {
  images_.load(p.host, transcript_blob_ids(p.transcript.rows, p.expanded, from), shared);
}

}  // namespace velmoran::desktop::thread
