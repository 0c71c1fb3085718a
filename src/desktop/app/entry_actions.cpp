// What the user does to a thread and its entries besides sending: delete,
// fork, open at an entry, name again; and the end of an edit whose entry
// went away.

#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {

void Velmoran::cancel_edit_if_gone(ui::Context<Velmoran>& cx) {
  const ThreadPane* p = thread_pane();
  if (!p || !p->editing) return;
  if (std::ranges::find(p->transcript.row_entry_ids, p->editing->entry_id) != p->transcript.row_entry_ids.end()) {
    return;
  }
  (void)composer_.cancel_edit(*this, nullptr, cx);
}

void Velmoran::request_delete_thread(const std::string& host, const std::string& thread_id,
                                     ui::Context<Velmoran>& cx) {
  if (!find_host(host)) return;
  shared_.submit_change(host, services::change::Delete{thread_id});
  if (const ThreadPane* p = thread_pane(); p && p->host == host && p->thread_id == thread_id) {
    show_pane(pane::Inbox{}, nullptr, cx);
  }
  // After the pane change, which saved the draft of the thread it left.
  (void)shared_.cache->with([&](services::DesktopCache& c) { return c.clear_draft(host, thread_id); });
  close_menu(cx);
  cx.notify();
}

void Velmoran::open_thread_at_entry(const std::string& host, const std::string& thread_id,
                                    const std::string& entry_id, ui::Context<Velmoran>& cx) {
  open_thread(host, thread_id, cx);
  ThreadPane* p = open_pane();
  if (!p || p->host != host || p->thread_id != thread_id) return;
  p->target_entry = entry_id;
  scroll_to_target_entry();
  cx.notify();
}

void Velmoran::scroll_to_target_entry() {
  ThreadPane* p = open_pane();
  if (!p || !p->target_entry) return;
  auto& ids = p->transcript.row_entry_ids;
  auto row = std::ranges::find(ids, *p->target_entry);
  if (row == ids.end()) {
    // On another branch: the rows follow the branch that holds it.
    if (std::ranges::find(p->entries, *p->target_entry, &protocol::Entry::id) == p->entries.end()) return;
    p->transcript = build_rows(protocol::branch_to_entry(p->entries, *p->target_entry));
    reset_transcript_list(*p);
    row = std::ranges::find(ids, *p->target_entry);
    if (row == ids.end()) return;
  }
  const auto index = static_cast<std::size_t>(row - ids.begin());
  p->target_entry.reset();
  p->transcript_list->set_follow_end(false);
  p->transcript_list->scroll_to({index, 0});
  p->pending_scroll = PendingScroll{index, 10};
}

void Velmoran::fork_from_entry(std::size_t row, ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  if (!p || row >= p->transcript.row_entry_ids.size() || row >= p->transcript.rows.size()) return;
  const std::string& entry_id = p->transcript.row_entry_ids[row];
  const auto entry = std::ranges::find(p->entries, entry_id, &protocol::Entry::id);
  if (entry == p->entries.end()) return;
  std::string at = entry_id;
  // What the fork opens with: nothing typed, unless it forks a user message.
  CarriedDraft carried{p->host, {}, {}};
  if (const auto* user = std::get_if<row::UserMessage>(&p->transcript.rows[row]);
      user && std::holds_alternative<protocol::Body::User>(entry->body)) {
    // The message itself is not kept: the fork starts before it, with it typed.
    if (!entry->parent_id) return;
    at = *entry->parent_id;
    ComposerMessage message = message_for_composer(*shared_.cache, *user);
    carried.text = std::move(message.text);
    carried.images = std::move(message.images);
  }
  const std::uint64_t id = next_request_id();
  send_to_host(p->host, protocol::request::ForkThread{id, p->thread_id, at, std::nullopt});
  carried_drafts_[id] = std::move(carried);
  cx.notify();
}

void Velmoran::carry_forked_draft(const std::string& host, std::uint64_t reply_to, const std::string& thread_id,
                                  ui::Context<Velmoran>& cx) {
  const auto found = carried_drafts_.find(reply_to);
  if (found == carried_drafts_.end()) return;
  CarriedDraft draft = std::move(found->second);
  carried_drafts_.erase(found);
  if (draft.host != host) return;
  composer_.append_to_draft(*this, host, thread_id, draft.text, std::move(draft.images), cx);
  open_thread(host, thread_id, cx);
}

void Velmoran::open_app_link(std::string_view link, ui::Context<Velmoran>& cx) {
  constexpr std::string_view kImage = "velmoran://image/", kThread = "velmoran://thread/";
  if (link.size() > kImage.size() && link.starts_with(kImage)) {
    const CachedImage* image = cached_image(std::string(link.substr(kImage.size())));
    if (!image || !image->image) return shared_.push_toast("The image hasn't loaded yet", std::nullopt, cx);
    return set_preview(image->image, cx);
  }
  if (link.size() > kThread.size() && link.starts_with(kThread)) {
    const std::string id(link.substr(kThread.size()));
    for (const auto& host : shared_.hosts) {
      if (host.threads.find(id)) return open_thread(host.name, id, cx);
    }
    return shared_.push_toast("Thread not found: it was deleted, or lives on a host this desktop doesn't connect to",
                      std::nullopt, cx);
  }
  shared_.push_toast("Can't open " + std::string(link), std::nullopt, cx);
}

void Velmoran::regenerate_title(const std::string& host, const std::string& thread_id, ui::Context<Velmoran>& cx) {
  close_menu(cx);
  cx.notify();
  if (title_regenerating(host, thread_id)) return;
  // A request that cannot leave sets no mark: nothing would ever clear it.
  const HostEntry* h = find_host(host);
  if (!h || !h->connected()) return;
  const std::uint64_t id = next_request_id();
  send_to_host(host, protocol::request::RetitleThread{id, thread_id, shared_.settings.title.model, shared_.settings.title.reasoning});
  titling_[std::pair(host, thread_id)] = now_ms();
  retitles_[id] = std::pair(host, thread_id);
}

bool Velmoran::title_regenerating(const std::string& host, const std::string& thread_id) const {
  const auto key = std::pair(host, thread_id);
  return std::ranges::any_of(retitles_, [&](const auto& r) { return r.second == key; });
}

void Velmoran::drop_retitles_of(const std::string& host) {
  std::erase_if(retitles_, [&](const auto& r) {
    if (r.second.first != host) return false;
    end_titling(r.second.first, r.second.second);
    return true;
  });
}

bool Velmoran::titling(const std::string& host, const std::string& thread_id) const {
  return titling_.contains(std::pair(host, thread_id));
}

void Velmoran::end_titling(const std::string& host, const std::string& thread_id) {
  titling_.erase(std::pair(host, thread_id));
}

bool Velmoran::retitle_reply(const std::string& host, std::uint64_t reply_to) {
  const auto found = retitles_.find(reply_to);
  if (found == retitles_.end() || found->second.first != host) return false;
  const std::string thread_id = std::move(found->second.second);
  retitles_.erase(found);
  end_titling(host, thread_id);
  return true;
}

void Velmoran::toggle_entry_pin(std::size_t row, ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  if (!p || row >= p->transcript.row_entry_ids.size() || p->transcript.row_entry_ids[row].empty()) return;
  const std::string entry = p->transcript.row_entry_ids[row];
  const auto found = std::ranges::find(p->pinned, entry);
  const bool pinned = found == p->pinned.end();
  if (pinned) {
    p->pinned.push_back(entry);
  } else {
    p->pinned.erase(found);
  }
  shared_.submit_change(p->host, services::change::PinMessage{p->thread_id, entry, pinned});
  p->transcript_list->remeasure_items(row, row + 1);
  cx.notify();
}

}  // namespace velmoran::desktop::app
