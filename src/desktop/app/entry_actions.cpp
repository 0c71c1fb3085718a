// The open thread's requests besides its stream: titles generated again,
// and forks with the draft each carries into the thread it makes.

#include "desktop/app/open_thread.hpp"

namespace velmoran::desktop::app {

// Returns false, with no request sent and no draft kept, when the row is out of range, its entry
// is not found, or it is a user message without a parent. For a user message e5 whose parent is
// e4, the fork is made at e4 and carries e5's text and images. For another row, say e6, it is made
// at e6 with an empty draft.
bool OpenThread::fork(const ThreadPane& p, std::size_t row, const TypedMessage& typed, SharedState& shared) {
  if (row >= p.transcript.row_entry_ids.size() || row >= p.transcript.rows.size()) return false;
  const std::string& entry_id = p.transcript.row_entry_ids[row];
  const auto entry = std::ranges::find(p.entries, entry_id, &protocol::Entry::id);
  if (entry == p.entries.end()) return false;
  std::string at = entry_id;
  // What the fork opens with: nothing typed, unless it forks a user message.
  CarriedDraft carried{p.host, {}, {}};
  if (const auto* user = std::get_if<row::UserMessage>(&p.transcript.rows[row]);
      user && std::holds_alternative<protocol::Body::User>(entry->body)) {
    // The message itself is not kept: the fork starts before it, with it typed.
    if (!entry->parent_id) return false;
    at = *entry->parent_id;
    auto [text, images] = typed(*user);
    carried.text = std::move(text);
    carried.images = std::move(images);
  }
  const std::uint64_t id = shared.next_request_id();
  shared.send_to_host(p.host, protocol::request::ForkThread{id, p.thread_id, at, std::nullopt});
  // Filed under the request's id, which is how take_carried finds the draft again from the reply.
  carried_drafts_[id] = std::move(carried);
  return true;
}

// Hands a draft out at most once, since the entry is erased before it is returned. An unknown id
// gives nullopt.
std::optional<CarriedDraft> OpenThread::take_carried(const std::string& host, std::uint64_t reply_to) {
  const auto found = carried_drafts_.find(reply_to);
  if (found == carried_drafts_.end()) return std::nullopt;
  CarriedDraft draft = std::move(found->second);
  carried_drafts_.erase(found);
  if (draft.host != host) return std::nullopt;
  return draft;
}

void OpenThread::drop_carried_of(const std::string& host) {
  std::erase_if(carried_drafts_, [&](const auto& c) { return c.second.host == host; });
}

// Does nothing while a retitle of the same thread is in flight or when the host is missing or not
// connected. Otherwise it records two things: titling_ holds the start time per thread, and
// retitles_ maps the request id to the thread so the reply can be matched.
void OpenThread::regenerate_title(const std::string& host, const std::string& thread_id, SharedState& shared) {
  if (title_regenerating(host, thread_id)) return;
  const HostEntry* h = shared.find_host(host);
  if (!h || !h->connected()) return;
  const std::uint64_t id = shared.next_request_id();
  shared.send_to_host(host, protocol::request::RetitleThread{id, thread_id, shared.settings.title.model,
                                                             shared.settings.title.reasoning});
  titling_[std::pair(host, thread_id)] = shared.now_ms();
  retitles_[id] = std::pair(host, thread_id);
}

bool OpenThread::title_regenerating(const std::string& host, const std::string& thread_id) const {
  const auto key = std::pair(host, thread_id);
  // retitles_ is keyed by request id, so finding a thread means scanning the values.
  return std::ranges::any_of(retitles_, [&](const auto& r) { return r.second == key; });
}

void OpenThread::drop_retitles_of(const std::string& host) {
  std::erase_if(retitles_, [&](const auto& r) {
    if (r.second.first != host) return false;
    // Erases from titling_, not from the map being walked, so the iteration is undisturbed.
    // Titlings begun through start_titling alone have no entry in retitles_ and stay.
    end_titling(r.second.first, r.second.second);
    return true;
  });
}

bool OpenThread::titling(const std::string& host, const std::string& thread_id) const {
  return titling_.contains(std::pair(host, thread_id));
}

void OpenThread::start_titling(const std::string& host, const std::string& thread_id, std::int64_t since) {
  titling_[std::pair(host, thread_id)] = since;
}

void OpenThread::end_titling(const std::string& host, const std::string& thread_id) {
  titling_.erase(std::pair(host, thread_id));
}

// A warning ends the titling mark at once, even with a retitle in flight; the retitles_ entry
// stays, so title_regenerating remains true until the reply or drop_retitles_of removes it.
void OpenThread::on_title_event(const std::string& host, const std::string& thread_id, const protocol::Event& event) {
  if (std::holds_alternative<protocol::Event::Warning>(event)) {
    end_titling(host, thread_id);
  } else if (std::holds_alternative<protocol::Event::Titled>(event)) {
    // A retitle in flight ends with its own reply.
    const auto pair = std::pair(host, thread_id);
    if (std::ranges::none_of(retitles_, [&](const auto& r) { return r.second == pair; })) end_titling(host, thread_id);
  }
}

// Returns true only when the id is a retitle sent to this host; otherwise nothing changes.
bool OpenThread::retitle_reply(const std::string& host, std::uint64_t reply_to) {
  const auto found = retitles_.find(reply_to);
  if (found == retitles_.end() || found->second.first != host) return false;
  // Moved out first because the erase destroys the entry that holds the id.
  const std::string thread_id = std::move(found->second.second);
  retitles_.erase(found);
  end_titling(host, thread_id);
  return true;
}

}  // namespace velmoran::desktop::app
