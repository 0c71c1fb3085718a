// The open thread's entry actions: forks, with the draft each carries into
// the thread it makes, and pins.

#include "desktop/thread/open_thread.hpp"

namespace velmoran::desktop::thread {

using shell::SharedState;

bool OpenThread::fork_from_entry(const ThreadPane& p, std::size_t row, const TypedMessage& typed, SharedState& shared) {
  if (row >= p.transcript.row_entry_ids.size() || row >= p.transcript.rows.size()) return false;
  const std::string entry_id(p.transcript.row_entry_ids[row]);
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
  carried_drafts_[id] = std::move(carried);
  return true;
}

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

bool OpenThread::toggle_entry_pin(ThreadPane& p, std::size_t row, SharedState& shared) {
  if (row >= p.transcript.row_entry_ids.size() || p.transcript.row_entry_ids[row].empty()) return false;
  const std::string entry(p.transcript.row_entry_ids[row]);
  const auto found = std::ranges::find(p.pinned, entry);
  const bool pinned = found == p.pinned.end();
  if (pinned) {
    p.pinned.push_back(entry);
  } else {
    p.pinned.erase(found);
  }
  shared.submit_change(p.host, services::change::PinMessage{p.thread_id, entry, pinned});
  p.transcript_list->remeasure_items(row, row + 1);
  return true;
}

}  // namespace velmoran::desktop::thread
