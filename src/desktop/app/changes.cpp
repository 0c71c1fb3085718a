// Edits of a host's threads and projects through its outbox, and what the
// host's ok and error replies settle: the change in flight, the prompts and
// creations that wait, and the toast of a failure.

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/app/drafts.hpp"
#include "desktop/app/host_routes.hpp"
#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {
namespace {

constexpr std::string_view kTarget = "velmoran_desktop::app";

}  // namespace

// Applies the change to the local mirror at once, without waiting for the host, then queues it.
// The queue is saved before anything is sent, so the stored outbox is written with the change in
// it first.
void Velmoran::submit_change(const std::string& host, services::Change change) {
  HostEntry* h = find_host(host);
  if (!h) return;
  services::apply_change(change, h->projects, h->threads.edit());
  h->outbox.push(std::move(change));
  save_outbox(*h);
  send_next_change(host);
}

// The id is drawn before it is known whether anything will go out, so request ids may have gaps.
void Velmoran::send_next_change(const std::string& host) {
  const std::uint64_t id = next_request_id();
  HostEntry* h = find_host(host);
  if (!h) return;
  if (auto message = h->outbox.take_next(id)) send_to_host(host, std::move(*message));
}

// A failed write is only logged: the change stays queued in memory and is still sent.
void Velmoran::save_outbox(const HostEntry& host) {
  const std::string json = services::serialize_changes(host.outbox.changes());
  auto written = shared_.cache->with([&](services::DesktopCache& c) { return c.write_outbox(host.name, json); });
  if (!written) log::warn(kTarget, "outbox: " + written.error().full());
}

// True only if the reply belongs to a change of this outbox. Acceptance and refusal are treated
// alike here: the change leaves the queue, the shorter queue is saved and the next one goes out.
// What a refusal needs beyond that is done in on_error.
bool Velmoran::outbox_reply(const std::string& host, std::uint64_t reply_to) {
  HostEntry* h = find_host(host);
  if (!h || !h->outbox.take_answered(reply_to)) return false;
  save_outbox(*h);
  send_next_change(host);
  return true;
}

// Offers the reply to each part that may be waiting for it. An empty message tells take_reply that
// the request succeeded, where on_error passes the host's text.
void Velmoran::on_ok(const std::string& host, std::uint64_t reply_to, ui::Context<Velmoran>& cx) {
  sent_prompts_.erase(reply_to);
  // The edit was taken: a new one may begin.
  if (ThreadPane* p = open_pane(); p && p->host == host && p->pending_edit && p->pending_edit->request_id == reply_to) {
    p->pending_edit.reset();
  }
  if (outbox_reply(host, reply_to)) return;
  if (settings_.take_reply(shared_, host, reply_to, std::nullopt, cx)) return;
  updates_.take_reply(shared_, host, reply_to, std::nullopt, cx);
}

void Velmoran::on_error(const std::string& host, std::optional<std::uint64_t> reply_to, const std::string& message,
                        ui::Context<Velmoran>& cx) {
  // An error that names no request can't be matched to anything waiting and goes straight to the
  // toast at the end.
  if (reply_to) {
    // submit_change has already altered the mirror, and the reply doesn't tell whether a project
    // or a thread was meant, so both lists are asked for again.
    if (outbox_reply(host, *reply_to)) {
      // The mirror stops showing the refused change.
      send_to_host(host, protocol::request::ListProjects{next_request_id()});
      send_to_host(host, protocol::request::ListThreads{next_request_id()});
    } else {
      // A part that returns here skips the general toast at the end. The blocks further down that
      // restore a creation, a prompt or an edit fall through to it, so the user gets the content
      // back and also the reason.
      if (thread_.images().on_blob_failed(host, *reply_to, message)) return;
      if (add_project_.on_error(host, *reply_to, message, cx)) return;
      // A refused retitle ends its waiting and still says why.
      (void)thread_.retitle_reply(host, *reply_to);
      if (settings_.take_reply(shared_, host, *reply_to, message, cx)) return;
      if (updates_.take_reply(shared_, host, *reply_to, message, cx)) return;
      if (open_folder_ && open_folder_->sent == *reply_to && host == services::kLocalHost) {
        // The path is moved out first, because the reset destroys the object that holds it and the
        // toast still needs it.
        const std::string path = std::move(open_folder_->path);
        open_folder_.reset();
        return shared_.push_toast("Can't open " + path + ": " + message, std::nullopt, cx);
      }
      if (auto found = std::ranges::find(pending_creates_, *reply_to, &PendingCreate::request_id);
          found != pending_creates_.end() && found->host == host) {
        // Taken out of the list before it is returned, so a later loss of the connection can't
        // return the same creation again.
        PendingCreate creation = std::move(*found);
        pending_creates_.erase(found);
        return_creation_to_draft(std::move(creation), cx);
      }
      if (auto sent = sent_prompts_.find(*reply_to); sent != sent_prompts_.end()) {
        SentPrompt prompt = std::move(sent->second);
        sent_prompts_.erase(sent);
        take_back_prompt(std::move(prompt), cx);
      }
      if (ThreadPane* p = open_pane();
          p && p->host == host && p->pending_edit && p->pending_edit->request_id == *reply_to) {
        // The edit is back in the composer, its text as sent.
        PendingEdit edit = std::move(*p->pending_edit);
        p->pending_edit.reset();
        // If no edit is open, the composer's present text and attachments are set aside before
        // being overwritten. If one is open, what was set aside for it stays, and only the
        // composer's content is replaced.
        if (!p->editing) {
          const auto state = cx.app().read(*composer_).input_state();
          p->editing = EditingMessage{edit.entry_id, state, attachments_};
        }
        attachments_ = std::move(edit.images);
        (void)cx.app().update(*composer_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
          t.restore_input_state({edit.text, {edit.text.size(), edit.text.size()}, false}, nullptr, c);
        });
      }
      thread_.drop_carried(*reply_to);
    }
  }
  shared_.push_toast(host_error_toast(host, message), std::nullopt, cx);
}

// Undoes a creation the host refused or never answered: its row and its titling go, and its text
// and images return to a draft. If its thread is the open one, whatever was typed there since is
// appended first, and a new-thread pane for the same project replaces it.
void Velmoran::return_creation_to_draft(PendingCreate creation, ui::Context<Velmoran>& cx) {
  if (HostEntry* h = find_host(creation.host)) remove_thread_rows(h->threads, creation.row.id);
  thread_.end_titling(creation.host, creation.row.id);
  const ThreadPane* p = thread_pane();
  // Worked out before the pane is replaced below, and used again after the appends to decide on
  // that replacement.
  const bool was_open = p && p->host == creation.host && p->thread_id == creation.row.id;
  if (was_open && composer_) {
    const std::string typed = cx.app().read(*composer_).text();
    append_to_draft("", "", typed, attachments_, cx);
  }
  append_to_draft("", "", creation.text, std::move(creation.images), cx);
  if (was_open) {
    open_new_thread_pane(ThreadTarget{creation.host, creation.project_id}, nullptr, cx);
    chosen_base_ = std::move(creation.base);
  }
}

// Puts a prompt that was not taken back into its thread's draft. Nothing happens if the host or
// the thread is no longer known.
void Velmoran::take_back_prompt(SentPrompt prompt, ui::Context<Velmoran>& cx) {
  HostEntry* h = find_host(prompt.host);
  if (!h || !h->threads.find(prompt.thread_id)) return;
  if (ThreadPane* p = open_pane(); p && p->host == prompt.host && p->thread_id == prompt.thread_id) {
    const auto kind = prompt.mode == protocol::PromptMode::steer       ? PendingMessage::Steer
                      : prompt.mode == protocol::PromptMode::follow_up ? PendingMessage::FollowUp
                                                                       : PendingMessage::Prompt;
    // A pending message is matched by text and kind, and only the first match is erased: of two
    // identical prompts waiting, one stays.
    const auto it = std::ranges::find_if(
        p->pending, [&](const PendingMessage& m) { return m.text == prompt.text && m.kind == kind; });
    if (it != p->pending.end()) p->pending.erase(it);
    if (p->transcript_list) p->transcript_list->remeasure_items(p->transcript.rows.size(), p->transcript.rows.size() + 1);
  }
  append_to_draft(prompt.host, prompt.thread_id, prompt.text, std::move(prompt.images), cx);
}

// Gives back everything still waiting for a reply from this host, creations first and prompts
// after, with a single toast however many there were.
void Velmoran::return_unanswered_sends(const std::string& host, ui::Context<Velmoran>& cx) {
  thread_.drop_carried_of(host);
  bool returned = false;
  std::vector<PendingCreate> creations;
  std::erase_if(pending_creates_, [&](PendingCreate& c) {
    if (c.host != host) return false;
    creations.push_back(std::move(c));
    return true;
  });
  // The creations were gathered first so that returning them, which can open another pane, doesn't
  // run while the list is being filtered.
  for (auto& c : creations) {
    return_creation_to_draft(std::move(c), cx);
    returned = true;
  }
  for (auto it = sent_prompts_.begin(); it != sent_prompts_.end();) {
    if (it->second.host != host) {
      ++it;
      continue;
    }
    SentPrompt prompt = std::move(it->second);
    // Erasing yields the next position before the prompt is handed on, so the loop never steps
    // from a removed element.
    it = sent_prompts_.erase(it);
    take_back_prompt(std::move(prompt), cx);
    returned = true;
  }
  if (returned) shared_.push_toast(host + ": connection lost, the message is back in the draft", std::nullopt, cx);
}

void Velmoran::on_unqueued(const std::string& host, protocol::ServerMessage::Unqueued message,
                           ui::Context<Velmoran>& cx) {
  std::vector<Attachment> images;
  std::uint32_t previous = 0;
  for (auto& record : message.images) {
    auto bytes = text::base64_decode(record.data);
    if (!bytes) continue;
    // A record without a number follows the one before it: missing, 5, missing becomes 1, 5, 6. A
    // record whose base64 can't be read is skipped before this and uses up no number, while one
    // that fails to decode as an image has already taken its own.
    const std::uint32_t n = record.n.value_or(previous + 1);
    previous = n;
    auto decoded = ui::decode_image(*bytes, record.mime_type);
    if (!decoded) continue;
    images.push_back(Attachment{*decoded, (*decoded)->size(), n,
                                std::make_shared<const std::string>(std::move(*bytes)), record.mime_type});
  }
  append_to_draft(host, message.thread_id, message.text, std::move(images), cx);
}

void RepliesRoute::on(Velmoran& v, const std::string& host, Msg::Ok& m, RootCx& cx) { v.on_ok(host, m.reply_to, cx); }

void RepliesRoute::on(Velmoran& v, const std::string& host, Msg::Error& m, RootCx& cx) {
  v.on_error(host, m.reply_to, m.message, cx);
}

}  // namespace velmoran::desktop::app
