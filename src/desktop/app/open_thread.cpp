// The main pane's choice and the open thread kept current: opening a thread
// from the cache, its host's full reply merged with what arrived meanwhile,
// entries appended to the rows, live events of the running turn, and the
// images its rows show.

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/app/host_routes.hpp"
#include "desktop/app/velmoran.hpp"
#include "ui/div.hpp"

namespace velmoran::desktop::app {
namespace {

constexpr std::string_view kTarget = "velmoran_desktop::thread";
constexpr float kOverdraw = 300;
constexpr int kScrollTries = 10;

}  // namespace

const ThreadPane* Velmoran::thread_pane() const {
  const auto* t = std::get_if<pane::Thread>(&pane_);
  return t ? t->pane.get() : nullptr;
}

ThreadPane* Velmoran::open_pane() {
  auto* t = std::get_if<pane::Thread>(&pane_);
  return t ? t->pane.get() : nullptr;
}

// One list state is kept per thread id, apart from the pane, so a thread opened again finds the
// scroll position it was left at. A new list starts empty and follows the end. The row callback
// holds the root weakly and draws an empty div when the update yields no row.
std::shared_ptr<ui::ListState> Velmoran::transcript_list_for(const std::string& thread_id, ui::Context<Velmoran>& cx) {
  auto& list = transcript_lists_[thread_id];
  if (!list) {
    auto root = cx.weak_entity();
    list = std::make_shared<ui::ListState>(
        0, ui::ListState::Alignment::Top, kOverdraw, [root](std::size_t index, ui::Window& window, ui::App& app) {
          auto row = app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
            return v.render_transcript_row(index, window, c);
          });
          return row ? std::move(*row) : ui::AnyElement(ui::div());
        });
    list->set_follow_end(true);
  }
  return list;
}

void Velmoran::open_thread(const std::string& host, const std::string& thread_id, ui::Context<Velmoran>& cx) {
  const perf::PerfSpan span = perf::perf_span("open thread");
  // Saved before thread_views_ is read below, so opening the thread that is already shown carries
  // over its current expanded steps instead of older ones.
  remember_thread_view();
  auto entries = shared_.cache->with([&](services::DesktopCache& c) { return c.read_transcript(host, thread_id); });
  auto pane = std::make_unique<ThreadPane>();
  pane->host = host;
  pane->thread_id = thread_id;
  if (entries) pane->entries = std::move(*entries);
  pane->transcript = rows_for_entries(pane->entries);
  pane->transcript_list = transcript_list_for(thread_id, cx);
  ui::ListState& list = *pane->transcript_list;
  const std::size_t rows = pane->transcript.rows.size();
  // Compared before the reset, while the list still has the item count of its last showing: its
  // rows and one item after them. A list left with 5 items had 4 rows; 5 rows now give 5 <= 5 and
  // mark new output, while 4 rows now don't.
  pane->new_output = !list.is_following_end() && list.item_count() <= rows;
  if (list.is_following_end()) {
    list.reset(rows + 1);
  } else {
    // The position is read before the reset and put back after it, so a reader who had scrolled up
    // stays at the same place.
    const auto position = list.logical_scroll_top();
    list.reset(rows + 1);
    list.scroll_to(position);
  }
  if (auto view = thread_views_.find(thread_id); view != thread_views_.end()) {
    pane->expanded = view->second.expanded;
    pane->new_output = pane->new_output || view->second.new_output;
  }
  if (const HostEntry* h = find_host(host)) {
    if (const auto* summary = h->threads.find(thread_id)) {
      // The thread goes on with the model it ran with; "last_model" is the new-thread form's alone.
      if (summary->model) composer_.models().follow(summary->model, summary->effort);
      pane->pinned = summary->pinned_entries;
      // A checkout changes outside the app: its status is asked again.
      if (summary->project_id) {
        const auto project = std::ranges::find(h->projects, *summary->project_id, &protocol::Project::id);
        if (project != h->projects.end()) shared_.refresh_directory_status(host, project->path);
      }
      if (summary->workspace) shared_.refresh_directory_status(host, *summary->workspace);
    }
  }
  // The new pane is filled in completely before it becomes the main pane. The steps after this
  // reach it through open_pane, so they can't move above this line without acting on the pane that
  // goes.
  set_pane(pane::Thread{std::move(pane)}, cx);
  if (auto item = open_pane() && side_panel_.open() ? default_log_item() : std::nullopt) select_run(*item, cx);
  close_menu(cx);
  persist_pane();
  // Shown is seen: the host learns it through the outbox, offline too.
  if (const HostEntry* h = find_host(host)) {
    if (const auto* summary = h->threads.find(thread_id); summary && (!summary->seen_at || *summary->seen_at < summary->updated_at)) {
      shared_.submit_change(host, services::change::Seen{thread_id, summary->updated_at});
    }
  }
  load_open_thread_images();
  request_open_thread();
  sync_asks(cx);
  cx.notify();
}

// The steps down to the screen preview run while pane_ still holds the outgoing pane; the
// assignment then destroys it, and pointers from open_pane taken earlier are no longer valid. What
// leave_pane returned is handed to enter_pane once the new pane is in place.
void Velmoran::set_pane(Pane next, ui::Context<Velmoran>& cx) {
  const auto before = composer_.leave_pane(*this, cx.app());
  remember_thread_view();
  // The rows the selection named belong to the pane that goes.
  input::clear_selection(*selection_);
  // A rename under way belongs to the pane that goes.
  lists_.state().rename.reset();
  side_panel_.stop_screen_preview(open_pane());
  pane_ = std::move(next);
  composer_.enter_pane(*this, before, cx);
  cx.notify();
}

void Velmoran::persist_pane() {
  const auto value = stored_pane_value(pane_);
  if (!value) return;
  // A failed write loses only where the next start opens.
  (void)shared_.cache->with([&](services::DesktopCache& c) { return c.kv_set("pane", *value); });
}

// A stored thread opens just when its host is known and lists it. Otherwise, and for a value that
// parses to monostate, the main pane stays as it was.
void Velmoran::restore_pane(std::string_view value, ui::Context<Velmoran>& cx) {
  RestoredPane parsed = parse_pane_value(value);
  std::visit(
      [&](auto& restored) {
        using R = std::decay_t<decltype(restored)>;
        if constexpr (std::is_same_v<R, ThreadToOpen>) {
          const HostEntry* h = find_host(restored.host);
          if (h && h->threads.find(restored.thread_id)) open_thread(restored.host, restored.thread_id, cx);
        } else if constexpr (!std::is_same_v<R, std::monostate>) {
          set_pane(std::move(restored), cx);
        }
      },
      parsed);
}

void Velmoran::remember_thread_view() {
  const ThreadPane* p = thread_pane();
  if (!p) return;
  ThreadView& view = thread_views_[p->thread_id];
  view.expanded = p->expanded;
  view.new_output = p->new_output;
  // The step log's offset is kept under the row index, and just while that index still names a
  // run: rows may have been rebuilt since the run was expanded. With no saved offset the earlier
  // one is erased, so the log isn't put back to an outdated place.
  if (const auto run = p->expanded_run;
      run && *run < p->transcript.rows.size() && std::holds_alternative<row::Run>(p->transcript.rows[*run])) {
    if (const auto at = p->step_log.saved_offset()) view.step_log_at[*run] = *at;
    else view.step_log_at.erase(*run);
  }
}

void Velmoran::request_open_thread() {
  ThreadPane* p = open_pane();
  if (!p) return;
  const HostEntry* h = find_host(p->host);
  if (!h || !h->connected()) return;
  // The new id replaces that of any earlier request, so an older reply no longer counts as the
  // answer. When entries are held, the last seq at the time of asking is noted too, because more
  // entries may be appended before the reply comes.
  p->request.id = next_request_id();
  if (p->entries.empty()) {
    p->request.state = TranscriptRequest::AskedEmpty;
  } else {
    p->request.state = TranscriptRequest::AskedHolding;
    p->request.seq = p->entries.back().seq;
  }
  send_to_host(p->host, protocol::request::GetThread{p->request.id, p->thread_id});
}

void Velmoran::jump_to_latest(ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  if (!p) return;
  p->pending_scroll.reset();
  p->transcript_list->set_follow_end(true);
  cx.notify();
}

void Velmoran::toggle_expanded_step(std::uint64_t row, std::uint64_t step, ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  if (!p) return;
  // Erasing 0 elements means the step was closed, so it is opened, and images are loaded from its
  // row on, since an open step may show some that weren't asked for before.
  if (!p->expanded.erase({row, step})) {
    p->expanded.insert({row, step});
    load_open_thread_images(row);
  }
  cx.notify();
}

void Velmoran::on_thread(const std::string& host, std::uint64_t reply_to, const std::string& thread_id,
                         std::vector<protocol::Entry> entries, ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  if (!p || p->host != host || p->thread_id != thread_id) return;
  const std::optional<std::uint64_t> last = entries.empty() ? std::nullopt : std::optional(entries.back().seq);
  std::optional<std::uint64_t> trimmed;
  // A page with another reply id is still merged below, but it can't trim: just the answer to the
  // latest request is measured against what was held when it was asked.
  if (p->request.state != TranscriptRequest::NotAsked && p->request.id == reply_to) {
    const bool holding = p->request.state == TranscriptRequest::AskedHolding;
    const std::uint64_t held = p->request.seq;
    p->request.state = TranscriptRequest::NotAsked;
    // With seq 12 held at asking and a reply ending at 9, the cache is told to delete with the
    // bounds 9 and 12, and the merge gets 12 as its trim mark. Entries appended since then have a
    // seq beyond 12. An empty reply gives the lower bound -1, so an entry with seq 0 is covered as
    // well.
    if (holding && (!last || *last < held)) {
      // The host's log is shorter than the one held: what it no longer has goes.
      const std::int64_t above = last ? static_cast<std::int64_t>(*last) : -1;
      auto deleted = shared_.cache->with(
          [&](services::DesktopCache& c) { return c.delete_transcript_rows(host, thread_id, above, held); });
      if (!deleted) log::error(kTarget, "cache: " + deleted.error().full());
      trimmed = held;
    }
  }
  // The merged part becomes the rows in one go. The tail passes through add_entry_to_pane one
  // entry at a time, so its messages settle pending and live state just as entries that arrive
  // singly do. The list is reset after both, when the row count is final.
  MergedPage page = merge_entry_page(std::move(entries), p->entries, trimmed);
  p->transcript = rows_for_entries(page.merged);
  p->entries = std::move(page.merged);
  for (auto& entry : page.tail) add_entry_to_pane(*p, std::move(entry));
  drop_answered_echoes(*p);
  reset_transcript_list(*p);
  scroll_to_target_entry();
  cancel_edit_if_gone(cx);
  load_open_thread_images();
  cx.notify();
}

void Velmoran::reset_transcript_list(ThreadPane& p) {
  ui::ListState& list = *p.transcript_list;
  // The list has one item more than there are rows. With 8 rows, item 8 is the tail, which is
  // measured again whenever the live turn changes.
  const std::size_t count = p.transcript.rows.size() + 1;
  if (list.is_following_end()) {
    list.reset(count);
    return;
  }
  const auto position = list.logical_scroll_top();
  list.reset(count);
  list.scroll_to(position);
}

// Adds one entry to the entries and rows, and returns the first row that may look different, or
// nothing when the rows didn't change. The list itself isn't touched: callers splice or reset it
// afterwards.
std::optional<std::size_t> Velmoran::add_entry_to_pane(ThreadPane& p, protocol::Entry entry) {
  const auto& rows = p.transcript.rows;
  const bool run_open = !rows.empty() && open_run(p.transcript) != nullptr;
  if (const auto* user = std::get_if<protocol::Body::User>(&entry.body)) {
    // A user entry outside an open run settles a message that was waiting: its pending copy is
    // confirmed by text, and queued ones with the same trimmed text go. Within an open run both
    // are left alone.
    if (!run_open) {
      const std::string text = protocol::content_text(user->content);
      confirm_pending_message(p.pending, text);
      std::erase_if(p.live.queue, [&](const QueuedMessage& q) { return text::trim(q.text) == text::trim(text); });
    }
  } else if (std::holds_alternative<protocol::Assistant>(entry.body)) {
    // The complete assistant entry takes the place of the blocks streamed so far; kept, they would
    // show the same text twice.
    p.live.blocks.clear();
  }
  // Worked out before the push, which changes what back() is and moves the entry away. If a, b and
  // c are held and the new entry's parent is a, it starts another branch: the rows are rebuilt
  // along the path to it, and 0 tells the caller that all of them may differ.
  const bool continues = p.entries.empty() || entry.parent_id == p.entries.back().id;
  p.entries.push_back(std::move(entry));
  if (!continues) {
    p.transcript = build_rows(protocol::branch_to_entry(p.entries, p.entries.back().id));
    return 0;
  }
  const std::size_t before = rows.size();
  // The row that was last may have changed in place (a run grows).
  if (!add_transcript_entry(p.transcript, p.entries.back())) return std::nullopt;
  return before == 0 ? 0 : before - 1;
}

void Velmoran::append_open_thread_entry(protocol::Entry entry) {
  ThreadPane* p = open_pane();
  if (!p) return;
  // An entry at or below the last seq is already held, for instance from a merged page, and isn't
  // added again. An assistant one still ends the streamed blocks, and then the tail item has to be
  // measured again.
  if (!p->entries.empty() && entry.seq <= p->entries.back().seq) {
    if (std::holds_alternative<protocol::Assistant>(entry.body) && !p->live.blocks.empty()) {
      p->live.blocks.clear();
      p->transcript_list->remeasure_items(p->transcript.rows.size(), p->transcript.rows.size() + 1);
    }
    return;
  }
  ui::ListState& list = *p->transcript_list;
  const std::size_t n = p->transcript.rows.size();
  const std::optional<std::size_t> changed = add_entry_to_pane(*p, std::move(entry));
  drop_answered_echoes(*p);
  const std::size_t now_rows = p->transcript.rows.size();
  // n is the row count before the entry, so the tail sits at n. Growing from 5 rows to 7 inserts
  // two items at 5, ahead of the tail; shrinking from 5 to 3 takes out items 3 and 4. Both keep
  // the tail last and the count at rows plus one.
  if (now_rows > n) list.splice(n, n, now_rows - n);
  if (now_rows < n) list.splice(now_rows, n, 0);
  const bool follows = list.is_following_end();
  if (changed) {
    // Stops at the rows that existed before and still do, since the spliced ones are new to the
    // list anyway.
    list.remeasure_items(*changed, std::min(n, now_rows));
    if (!follows) p->new_output = true;
  } else if (now_rows != n && !follows) {
    p->new_output = true;
  }
  list.remeasure_items(now_rows, now_rows + 1);
  load_open_thread_images(changed.value_or(std::min(n, now_rows)));
}

void Velmoran::on_entry(const std::string& host, const std::string& thread_id, protocol::Entry entry,
                        ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  if (!p || p->host != host || p->thread_id != thread_id) return;
  append_open_thread_entry(std::move(entry));
  cancel_edit_if_gone(cx);
  refresh_islands(cx);
}

void Velmoran::on_event(const std::string& host, const std::string& thread_id, const protocol::Event& event,
                        ui::Context<Velmoran>& cx) {
  if (const auto* warning = std::get_if<protocol::Event::Warning>(&event)) {
    end_titling(host, thread_id);
    shared_.push_toast(host + ": " + warning->message, std::pair{host, thread_id}, cx);
  } else if (std::holds_alternative<protocol::Event::Titled>(event)) {
    // A retitle in flight ends with its own reply.
    const auto pair = std::pair(host, thread_id);
    if (std::ranges::none_of(retitles_, [&](const auto& r) { return r.second == pair; })) end_titling(host, thread_id);
  }
  // Screen events go to the side panel before the check for the open thread, and return here, so
  // they never reach the live turn.
  if (const auto* screen = std::get_if<protocol::Event::Screen>(&event)) {
    if (side_panel_.on_screen_event(open_pane(), host, thread_id, *screen)) {
      refresh_islands(cx);
      cx.notify();
    }
    return;
  }
  ThreadPane* p = open_pane();
  if (!p || p->host != host || p->thread_id != thread_id) return;
  if (!apply_live_event(p->live, event, now_ms())) return;
  ui::ListState& list = *p->transcript_list;
  if (!list.is_following_end()) p->new_output = true;
  const std::size_t rows = p->transcript.rows.size();
  list.remeasure_items(rows, rows + 1);
  refresh_islands(cx);
}

// Just the two regions are notified, not the root: a caller that changed something the root draws
// itself has to call cx.notify as well.
void Velmoran::refresh_islands(ui::Context<Velmoran>& cx) {
  for (auto kind : {RegionKind::MainPane, RegionKind::SidePanel}) {
    cx.app().notify(islands_[static_cast<std::size_t>(kind)].id());
  }
}

void Velmoran::run_ended_refresh() {
  ThreadPane* p = open_pane();
  if (!p) return;
  reset_live_turn(p->live);
  const std::size_t rows = p->transcript.rows.size();
  p->transcript_list->remeasure_items(rows, rows + 1);
}

void Velmoran::load_open_thread_images(std::size_t from) {
  ThreadPane* p = open_pane();
  if (!p) return;
  images_.load(p->host, transcript_blob_ids(p->transcript.rows, p->expanded, from), shared_);
}

// Images and directory requests of the host are dropped whichever thread is open; the rest
// concerns a pane on that host. Its transcript request is no longer waited for, so a late reply
// can't trim, and the live turn is cleared because its events have stopped coming.
void Velmoran::on_disconnected(const std::string& host) {
  images_.forget_host(host);
  if (HostEntry* h = find_host(host)) h->directory_requests.clear();
  ThreadPane* p = open_pane();
  if (!p || p->host != host) return;
  side_panel_.stop_screen_preview(p);
  p->request.state = TranscriptRequest::NotAsked;
  run_ended_refresh();
}

void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::ThreadCreated& m, RootCx& cx) {
  v.carry_forked_draft(host, m.reply_to, m.thread.id, cx);
}

bool ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Title& m, RootCx&) {
  return v.retitle_reply(host, m.reply_to);
}

void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Thread& m, RootCx& cx) {
  v.on_thread(host, m.reply_to, m.thread_id, std::move(m.entries), cx);
}

void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Entry& m, RootCx& cx) {
  v.on_entry(host, m.thread_id, std::move(m.entry), cx);
}

void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Event& m, RootCx& cx) {
  v.on_event(host, m.thread_id, m.event, cx);
}


void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Blob& m, RootCx&) {
  v.images_.on_blob(host, std::move(m));
}

void ThreadRoute::on(Velmoran& v, const std::string& host, Msg::Focus& m, RootCx& cx) {
  if (HostEntry* h = v.find_host(host); h && h->threads.find(m.thread_id)) v.open_thread(host, m.thread_id, cx);
}

}  // namespace velmoran::desktop::app
