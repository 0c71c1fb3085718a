// The composer's send: one prompt, edit or new thread to one host, or a
// toast that says why not. Also the new-thread form's target, the queued
// messages' actions, editing a sent message and the pasted images' way in.

#include "base/ids.hpp"
#include "base/text.hpp"
#include "desktop/app/drafts.hpp"
#include "desktop/app/velmoran.hpp"
#include "ui/imaging/shrink.hpp"

namespace velmoran::desktop::app {
namespace {

// An attachment without bytes is dropped here, yet the others keep their own numbers: of images 1,
// 2 and 3 with 2 empty, records 1 and 3 go out, so the numbers still match the [image-N] marks in
// the text.
std::vector<protocol::ImageAttachment> image_records(const std::vector<Attachment>& images) {
  std::vector<protocol::ImageAttachment> out;
  for (const auto& a : images) {
    if (!a.bytes) continue;
    out.push_back({a.mime, text::base64_encode(*a.bytes), a.number});
  }
  return out;
}

// Sets how the local echo of a sent prompt is marked. A mode other than steer or follow_up counts
// as a plain prompt.
PendingMessage::Kind kind_of(protocol::PromptMode mode) {
  switch (mode) {
    case protocol::PromptMode::steer: return PendingMessage::Steer;
    case protocol::PromptMode::follow_up: return PendingMessage::FollowUp;
    default: return PendingMessage::Prompt;
  }
}

}  // namespace

// A thread's draft is keyed by its host and thread id, the new-thread form's by two empty strings;
// other panes have none. attach_pasted_image also compares two of these keys to notice that the
// pane changed.
std::optional<std::pair<std::string, std::string>> Velmoran::draft_key() const {
  if (const ThreadPane* p = thread_pane()) return std::pair(p->host, p->thread_id);
  if (std::holds_alternative<pane::NewThread>(pane_)) return std::pair(std::string(), std::string());
  return std::nullopt;
}

// Gathers the facts into a SendCheck, lets decide_send judge them, then carries out its answer.
// The composer is emptied or replaced only on a path that sends, so a refused send leaves the
// typed text and images where they are.
void Velmoran::send_from_composer(bool queued, ui::Window* window, ui::Context<Velmoran>& cx) {
  if (!composer_) return;
  if (shared_.menus.is_open(SendMenu{})) close_menu(cx);
  const std::string text(text::trim(cx.app().read(*composer_).text()));
  std::vector<Attachment> images;
  // Copies, because the send paths clear or replace attachments_ while the images are still needed
  // for the request and its record.
  for (const Attachment* a : composer_images(cx.app())) images.push_back(*a);

  SendCheck check;
  check.preparing_images = preparing_images_ > 0;
  check.blank = text.empty();
  check.has_model = current_model_.has_value();
  const HostEntry* host = nullptr;
  const protocol::ThreadSummary* row = nullptr;
  std::optional<ThreadTarget> target;
  if (const ThreadPane* p = thread_pane()) {
    check.pane = SendCheck::Pane::Thread;
    check.editing = p->editing.has_value();
    check.host = p->host;
    host = find_host(p->host);
    // An unknown host or thread leaves row null, which counts as neither running nor missing its
    // workspace; send_blocked_reason is given the null row too.
    row = host ? host->threads.find(p->thread_id) : nullptr;
    check.running = row && row->running_since;
    check.workspace_missing = row && row->workspace_missing;
    // True while a creation sent from here for this very thread is still listed in
    // pending_creates_.
    const bool starting = std::ranges::any_of(
        pending_creates_, [&](const PendingCreate& c) { return c.host == p->host && c.row.id == p->thread_id; });
    check.blocked = send_blocked_reason(row, starting);
  } else if (const auto* form = std::get_if<pane::NewThread>(&pane_)) {
    check.pane = SendCheck::Pane::NewThread;
    target = form->target;
    check.has_project = target.has_value();
    if (target) {
      check.host = target->host;
      host = find_host(target->host);
    }
  }
  // With no host found, as when the form has no target, this is false.
  check.connected = host && host->connected();

  const SendDecision decision = decide_send(check);
  if (decision.toast) shared_.push_toast(*decision.toast, std::nullopt, cx);
  if (decision.open == SendDecision::Open::ModelPicker) open_menu(ModelPickerMenu{}, cx);
  // The project search is refreshed only if open_menu reports true for the target menu.
  if (decision.open == SendDecision::Open::ProjectPicker && open_menu(TargetMenu{}, cx)) {
    refresh_project_search(window, cx);
  }
  switch (decision.path) {
    case SendDecision::Path::Refused: return;
    case SendDecision::Path::Edit: return send_edit_now(text, std::move(images), window, cx);
    // Dereferencing target relies on decide_send choosing Create only when has_project is set.
    case SendDecision::Path::Create: return create_thread_now(*target, text, std::move(images), window, cx);
    case SendDecision::Path::Prompt: {
      // The queued flag matters only while the thread runs: an idle thread gets a plain prompt
      // either way, a running one gets follow_up with the flag and steer without it.
      const protocol::PromptMode mode = !check.running ? protocol::PromptMode::prompt
                                        : queued       ? protocol::PromptMode::follow_up
                                                       : protocol::PromptMode::steer;
      const ThreadPane* p = thread_pane();
      // Copied out of the pane, so the send below does not lean on p after the composer update has
      // run.
      const std::string host_name = p->host, thread_id = p->thread_id;
      clear_composer_after_send(window, cx);
      return send_prompt_now(host_name, thread_id, text, std::move(images), mode, cx);
    }
  }
}

// Sends one prompt, remembers it under its request id and shows it at once as a pending message.
// The composer is not touched here; the caller has already cleared it.
void Velmoran::send_prompt_now(const std::string& host, const std::string& thread_id, std::string text,
                               std::vector<Attachment> images, protocol::PromptMode mode, ui::Context<Velmoran>& cx) {
  const std::uint64_t id = next_request_id();
  std::optional<protocol::TitleGen> title;
  // Title settings go along only with a plain prompt to a thread that has no entries yet. A thread
  // whose row is unknown gets no title request.
  if (mode == protocol::PromptMode::prompt) {
    const HostEntry* h = find_host(host);
    const auto* row = h ? h->threads.find(thread_id) : nullptr;
    if (row && row->entry_count == 0) {
      title = shared_.settings.title;
      thread_.start_titling(host, thread_id, now_ms());
    }
  }
  // Must be built before the record below, which moves the images away; text is copied into both
  // and moved only into the echo.
  send_to_host(host, protocol::request::Prompt{id, thread_id, text, mode, current_model_, current_effort_,
                                               image_records(images), std::move(title),
                                               services::enabled_tools(shared_.settings)});
  // Keeps all that was sent, images included, so that a reply carrying this id can be matched to
  // its prompt.
  sent_prompts_[id] = SentPrompt{host, thread_id, text, std::move(images), mode};
  append_local_echo(host, thread_id, std::move(text), kind_of(mode));
  cx.notify();
}

// Creates the thread locally first, under an id made here, so its pane can open without waiting
// for the host's answer. An unknown host returns before the composer is cleared, so nothing typed
// is lost.
void Velmoran::create_thread_now(const ThreadTarget& target, std::string text, std::vector<Attachment> images,
                                 ui::Window* window, ui::Context<Velmoran>& cx) {
  HostEntry* host = find_host(target.host);
  if (!host) return;
  const auto project = std::ranges::find(host->projects, target.project, &protocol::Project::id);
  // Stays null when the project is not listed or its directory has no status yet; the thread is
  // then created without isolation.
  const DirectoryStatus* dir = nullptr;
  if (project != host->projects.end()) {
    const auto found = host->directories.find(project->path);
    if (found != host->directories.end()) dir = &found->second;
  }
  // Isolation needs both the switch and a directory known to have version control. With isolate_
  // on but no vcs, isolating is false and a chosen base is left out of the request.
  const bool isolating = isolate_ && dir && dir->vcs.has_value();
  const std::optional<std::string> base = isolating ? chosen_base_ : std::nullopt;
  const std::uint64_t id = next_request_id();
  const std::int64_t now = now_ms();
  const std::string thread_id = ids::uuid_v7();

  // The row the lists show for now. It counts as running from the start, and the isolating case
  // also begins at the workspace setup step.
  protocol::ThreadSummary row;
  row.id = thread_id;
  row.project_id = target.project;
  if (project != host->projects.end()) row.cwd = project->path;
  row.name = placeholder_name(text);
  row.model = current_model_;
  row.effort = current_effort_;
  row.running_since = row.prompted_at = now;
  row.created_at = row.updated_at = now;
  if (isolating) row.setup = protocol::SetupStep::workspace;

  // Has to come before open_thread: the draft to clear is looked up from the pane showing now,
  // which is still the form. After the switch, the new thread's key would be cleared and the
  // form's old draft would stay.
  clear_composer_after_send(window, cx);
  protocol::FirstPrompt prompt{text, current_model_, current_effort_, image_records(images), shared_.settings.title,
                               services::enabled_tools(shared_.settings)};
  send_to_host(target.host, protocol::request::CreateThread{id, thread_id, target.project, isolating, base,
                                                            std::nullopt, std::nullopt, protocol::ReportKind::reply,
                                                            protocol::ReportWhen::asap, std::move(prompt)});
  // The row goes in before open_thread, so the thread can already be found in the host's list when
  // its pane opens.
  insert_thread_front(host->threads, row);
  thread_.start_titling(target.host, thread_id, now);
  // A chosen base serves one creation only; its copy in base lives on in the request and the
  // pending record.
  chosen_base_.reset();
  // Holds what the creation was made of, with its request id. While it is listed,
  // send_from_composer passes starting as true for this thread.
  pending_creates_.push_back(PendingCreate{row, target.host, target.project, text, std::move(images), base, id});
  open_thread(target.host, thread_id, cx);
  // Only after open_thread, since the echo is dropped unless this thread's pane is the open one.
  append_local_echo(target.host, thread_id, std::move(text), PendingMessage::Prompt);
  focus_composer(window);
  cx.notify();
}

// Sends the edited text in place of an earlier message. Unlike the other sends it does not empty
// the composer but gives back the draft and images that were there before the edit began.
void Velmoran::send_edit_now(std::string text, std::vector<Attachment> images, ui::Window* window,
                             ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  if (!p || !p->editing) return;
  const std::uint64_t id = next_request_id();
  // Moved out before the reset, because the saved composer state and attachments are needed
  // further down.
  EditingMessage editing = std::move(*p->editing);
  p->editing.reset();
  // The rows are rebuilt from the entries first, and the list is reset after that, so it starts
  // from the new rows; it then follows the end, where the echo appears.
  p->transcript = rows_for_entries(p->entries);
  OpenThread::reset_list(*p);
  p->transcript_list->set_follow_end(true);
  // While this is set, start_message_edit refuses to begin another edit in this pane. Text and
  // images are copied, as the request below still reads them.
  p->pending_edit = PendingEdit{editing.entry_id, text, images, id};
  send_to_host(p->host, protocol::request::EditMessage{id, p->thread_id, editing.entry_id, text, current_model_,
                                                       current_effort_, image_records(images),
                                                       services::enabled_tools(shared_.settings)});
  // Someone who had typed a half-finished prompt before choosing to edit finds it back here,
  // images included.
  attachments_ = std::move(editing.attachments);
  (void)cx.app().update(*composer_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.restore_input_state(std::move(editing.composer), window, c);
  });
  append_local_echo(p->host, p->thread_id, std::move(text), PendingMessage::Prompt);
  cx.notify();
}

// Shows a message as pending before the host confirms it. Does nothing when another thread, or
// none, is open. The echo has no queued id yet.
void Velmoran::append_local_echo(const std::string& host, const std::string& thread_id, std::string text,
                                 PendingMessage::Kind kind) {
  ThreadPane* p = open_pane();
  if (!p || p->host != host || p->thread_id != thread_id) return;
  p->pending.push_back(PendingMessage{std::move(text), std::nullopt, kind});
  // Pending messages are not transcript rows but share the one item after them: with 12 rows, item
  // 12 alone is measured again.
  const std::size_t tail = p->transcript.rows.size();
  if (p->transcript_list) {
    p->transcript_list->remeasure_items(tail, tail + 1);
  }
}

// Call it while the pane that was sent from is still showing, since draft_key picks the stored
// draft by the current pane.
void Velmoran::clear_composer_after_send(ui::Window* window, ui::Context<Velmoran>& cx) {
  attachments_.clear();
  (void)cx.app().update(*composer_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    (void)t.take_text(window, c);
  });
  if (auto key = draft_key()) {
    (void)shared_.cache->with([&](services::DesktopCache& c) { return c.clear_draft(key->first, key->second); });
  }
}

// Takes, steers or cancels a message that waits in the host's queue. The local lists change at
// once, without waiting for the reply. message is a copy, so it stays valid after the entry it was
// made from is erased.
void Velmoran::queued_message_action(PendingMessage message, QueuedAction action, ui::Context<Velmoran>& cx) {
  const std::uint64_t id = next_request_id();
  ThreadPane* p = open_pane();
  if (!p) return;
  if (auto offline = offline_refusal(p->host, find_host(p->host))) {
    return shared_.push_toast(*offline, std::nullopt, cx);
  }
  // Matched by content, as an echo may have no id yet. Of two echoes with the same text, kind and
  // no id, the first is the one acted on.
  const auto same = [&](const PendingMessage& m) {
    return m.text == message.text && m.kind == message.kind && m.queued_id == message.queued_id;
  };
  const auto pending = std::ranges::find_if(p->pending, same);
  // What the host's queue events list: matched by text and id.
  const auto queued = std::ranges::find_if(p->live.queue, [&](const QueuedMessage& q) {
    return q.text == message.text && q.id == message.queued_id &&
           q.steering == (message.kind == PendingMessage::Steer);
  });
  const bool in_pending = pending != p->pending.end();
  const bool in_queue = queued != p->live.queue.end();
  // Neither list holds it any more, for instance because it was already taken or cancelled, so no
  // request is sent.
  if (!in_pending && !in_queue) return;
  // The two iterators point into different containers, so one erase leaves the other usable. After
  // this call neither may be used; the cases below read only message.
  const auto remove = [&] {
    if (in_pending) p->pending.erase(pending);
    if (in_queue) p->live.queue.erase(queued);
  };
  switch (action) {
    case QueuedAction::Take:
      // Take and steer name the message by its id, so they need one. Cancel also works without,
      // since its request carries the text.
      if (!message.queued_id) return;
      remove();
      send_to_host(p->host, protocol::request::TakeQueued{id, p->thread_id, *message.queued_id});
      break;
    case QueuedAction::Steer:
      if (!message.queued_id) return;
      if (in_pending) pending->kind = PendingMessage::Steer;
      if (in_queue) queued->steering = true;
      send_to_host(p->host, protocol::request::SteerQueued{id, p->thread_id, *message.queued_id});
      break;
    case QueuedAction::Cancel:
      remove();
      send_to_host(p->host, protocol::request::CancelQueued{id, p->thread_id, message.text, message.queued_id});
      break;
  }
  const std::size_t tail = p->transcript.rows.size();
  if (p->transcript_list) p->transcript_list->remeasure_items(tail, tail + 1);
  refresh_islands(cx);
  cx.notify();
}

std::optional<ThreadTarget> Velmoran::read_last_target() {
  const auto stored = shared_.cache->with([](services::DesktopCache& c) { return c.kv_get("last_target"); });
  return stored ? parse_last_target(*stored) : std::nullopt;
}

// The base belongs to the project it was chosen for, so a changed target drops it; writing the
// same target again keeps it. The comparison must come before the store.
void Velmoran::write_last_target(const ThreadTarget& target) {
  if (read_last_target() != target) chosen_base_.reset();
  (void)shared_.cache->with([&](services::DesktopCache& c) { return c.kv_set("last_target", format_last_target(target)); });
}

// Opens the form on the given target if its host still lists that project, otherwise on the stored
// one. If that is gone too, the form opens with no target.
void Velmoran::open_new_thread_pane(std::optional<ThreadTarget> target, ui::Window* window,
                                    ui::Context<Velmoran>& cx) {
  const auto listed = [&](const ThreadTarget& t) {
    const HostEntry* h = find_host(t.host);
    return h && std::ranges::find(h->projects, t.project, &protocol::Project::id) != h->projects.end();
  };
  if (target && listed(*target)) write_last_target(*target);
  std::optional<ThreadTarget> shown = read_last_target();
  if (shown && !listed(*shown)) shown.reset();
  // The form starts from the last stored model and effort, not from those of the thread shown
  // before.
  current_model_ = shared_.cache->with([](services::DesktopCache& c) { return c.kv_get("last_model"); });
  current_effort_ = shared_.cache->with([](services::DesktopCache& c) { return c.kv_get("last_effort"); });
  set_pane(pane::NewThread{shown}, cx);
  close_menu(cx);
  if (shown) {
    // No null or end check is needed: shown has just passed listed, which made the same two
    // lookups.
    const HostEntry* h = find_host(shown->host);
    const auto project = std::ranges::find(h->projects, shown->project, &protocol::Project::id);
    refresh_directory_status(shown->host, project->path);
  }
  focus_composer(window);
  cx.notify();
}

// The target is stored even if the form is not showing; the pane itself changes only when it is
// the form.
void Velmoran::set_new_thread_target(ThreadTarget target, ui::Window* window, ui::Context<Velmoran>& cx) {
  write_last_target(target);
  if (auto* form = std::get_if<pane::NewThread>(&pane_)) form->target = target;
  // The effort is fitted to those the selected model offers. With no model info or no effort set,
  // it stays as it is.
  if (const auto* info = selected_model_info(); info && current_effort_) {
    current_effort_ = fit_effort(current_effort_, info->efforts);
  }
  close_menu(cx);
  if (const HostEntry* h = find_host(target.host)) {
    const auto project = std::ranges::find(h->projects, target.project, &protocol::Project::id);
    if (project != h->projects.end()) refresh_directory_status(target.host, project->path);
  }
  focus_composer(window);
  cx.notify();
}

// Stores the wish only. create_thread_now still checks that the target's directory has version
// control.
void Velmoran::set_isolate(bool on, ui::Window* window, ui::Context<Velmoran>& cx) {
  isolate_ = on;
  (void)shared_.cache->with([&](services::DesktopCache& c) { return c.kv_set("last_isolate", on ? "1" : "0"); });
  focus_composer(window);
  cx.notify();
}

// Only choices made in the new-thread form become the defaults for the next one; a change inside
// an open thread is not stored.
void Velmoran::persist_last_model() {
  if (!std::holds_alternative<pane::NewThread>(pane_)) return;
  shared_.cache->with([&](services::DesktopCache& c) {
    if (current_model_) (void)c.kv_set("last_model", *current_model_);
    // No effort is a choice of its own, so the stored one is deleted; otherwise the next form
    // would bring the old value back. A missing model leaves the stored one alone.
    if (current_effort_) {
      (void)c.kv_set("last_effort", *current_effort_);
    } else {
      (void)c.kv_delete("last_effort");
    }
  });
}

Velmoran::ComposerMessage Velmoran::message_for_composer(const row::UserMessage& user) {
  // The message as typed: its body, and its images under their own numbers.
  const ImageReferences refs = split_image_references(user.text);
  ComposerMessage out{std::string(refs.body), {}};
  for (std::size_t i = 0; i < user.blob_ids.size(); ++i) {
    auto blob = shared_.cache->with([&](services::DesktopCache& c) { return c.read_blob(user.blob_ids[i]); });
    // An image that cannot be read or decoded is left out of both the images and the text, so no
    // mark is added for it.
    if (!blob || !*blob) continue;
    auto decoded = ui::decode_image((*blob)->bytes, (*blob)->mime, 512);
    if (!decoded) continue;
    // An image without a number in the message takes its position counted from one, so the second
    // blob becomes image 2.
    const std::uint32_t number = i < refs.numbers.size() ? refs.numbers[i] : std::uint32_t(i + 1);
    out.images.push_back(Attachment{*decoded, (*decoded)->size(), number,
                                    std::make_shared<const std::string>(std::move((*blob)->bytes)), (*blob)->mime});
    // Body "look" and image 2 give "look [image-2]"; with an empty body there is no leading space.
    out.text += (out.text.empty() ? "" : " ") + std::string("[image-") + std::to_string(number) + "]";
  }
  return out;
}

// Loads a sent message into the composer for editing. Nothing is sent until send_edit_now, and
// cancel_edit undoes it.
void Velmoran::start_message_edit(std::size_t row, ui::Window* window, ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  if (!p) return;
  const HostEntry* h = find_host(p->host);
  if (const auto* summary = h ? h->threads.find(p->thread_id) : nullptr; summary && summary->running_since) {
    return shared_.push_toast("The thread is running; stop it first", std::nullopt, cx);
  }
  // One edit at a time may wait for its answer. The row must lie within both lists, as its entry
  // id is read at the same index.
  if (p->pending_edit || row >= p->transcript.rows.size() || row >= p->transcript.row_entry_ids.size()) return;
  const auto* user = std::get_if<row::UserMessage>(&p->transcript.rows[row]);
  if (!user) return;
  const std::string entry_id = p->transcript.row_entry_ids[row];
  // An answer to the agent's questions shows as a message but is none to edit.
  const auto entry = std::ranges::find(p->entries, entry_id, &protocol::Entry::id);
  if (entry == p->entries.end() || !std::holds_alternative<protocol::Body::User>(entry->body)) return;
  ComposerMessage message = message_for_composer(*user);
  const std::string& message_text = message.text;
  std::vector<Attachment> images = std::move(message.images);
  // The draft is saved only when editing begins. Moving from one message straight to another
  // changes just the entry id, so cancelling still restores the original draft and not the first
  // message's text.
  if (!p->editing) {
    p->editing = EditingMessage{entry_id, cx.app().read(*composer_).input_state(), attachments_};
  } else {
    p->editing->entry_id = entry_id;
  }
  // Must follow the save above, which copies the attachments that this replaces.
  attachments_ = std::move(images);
  p->transcript_list->remeasure();
  close_menu(cx);
  (void)cx.app().update(*composer_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    // The selection is empty and sits at the end: for "hello" it is 5 to 5, so typing goes on
    // after the text.
    t.restore_input_state({message_text, {message_text.size(), message_text.size()}, false}, window, c);
  });
  focus_composer(window);
  cx.notify();
}

// Flips the pin in the pane at once, then submits the new state to the host. Rows with an empty
// entry id cannot be pinned.
void Velmoran::toggle_entry_pin(std::size_t row, ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  if (!p || row >= p->transcript.row_entry_ids.size() || p->transcript.row_entry_ids[row].empty()) return;
  const std::string entry = p->transcript.row_entry_ids[row];
  const auto found = std::ranges::find(p->pinned, entry);
  // The state after the toggle: true when the entry was not pinned before.
  const bool pinned = found == p->pinned.end();
  if (pinned) {
    p->pinned.push_back(entry);
  } else {
    p->pinned.erase(found);
  }
  submit_change(p->host, services::change::PinMessage{p->thread_id, entry, pinned});
  p->transcript_list->remeasure_items(row, row + 1);
  cx.notify();
}

// Drops what was typed in the edit and puts back the draft and images saved by start_message_edit.
// Returns false when no edit was under way, so the caller can tell whether anything happened.
bool Velmoran::cancel_edit(ui::Window* window, ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  if (!p || !p->editing) return false;
  EditingMessage editing = std::move(*p->editing);
  p->editing.reset();
  p->transcript_list->remeasure();
  attachments_ = std::move(editing.attachments);
  (void)cx.app().update(*composer_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.restore_input_state(std::move(editing.composer), window, c);
  });
  cx.notify();
  return true;
}

// Shrinks and decodes the image in the background, then attaches it on the foreground, where the
// root's state may be changed.
void Velmoran::attach_pasted_image(const ui::ClipboardImage& pasted, ui::Context<Velmoran>& cx) {
  const auto origin = draft_key();
  // send_from_composer reads this count to know that an image is still on its way. Each paste adds
  // one and its continuation takes one off.
  ++preparing_images_;
  // Weak, so a waiting image does not keep the root alive.
  auto root = cx.weak_entity();
  ui::App* app = &cx.app();
  // The task runs on after this call returns, so it needs its own copy of the clipboard bytes.
  std::string bytes(reinterpret_cast<const char*>(pasted.bytes.data()), pasted.bytes.size());
  struct Prepared {
    ui::imaging::ShrunkImage image;
    std::shared_ptr<ui::RenderImage> preview;
  };
  app->background()
      .spawn([bytes = std::move(bytes), mime = pasted.mime]() mutable {
        Prepared out{ui::imaging::shrink_image(std::move(bytes), std::move(mime)), nullptr};
        // A failed decode leaves preview null, which the foreground step reports with a toast.
        if (auto decoded = ui::decode_image(out.image.bytes, out.image.mime, 512)) out.preview = std::move(*decoded);
        return out;
      })
      .then(app->foreground(), [app, root, origin](Prepared prepared) {
        (void)app->update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) {
          // Comes before the early returns, or a dropped or unreadable image would leave the count
          // above zero for good.
          --v.preparing_images_;
          // A pane change meanwhile: the image belonged to another draft.
          if (v.draft_key() != origin) return;
          if (!prepared.preview) {
            return v.shared().push_toast("The pasted image could not be read", std::nullopt, c);
          }
          // One above the highest number in use: with images 1 and 3 attached the next is 4, so no
          // mark in the text can stand for two images.
          std::uint32_t number = 1;
          for (const auto& a : v.attachments_) number = std::max(number, a.number + 1);
          const ui::Size size = prepared.preview->size();
          v.attachments_.push_back(Attachment{prepared.preview, size, number,
                                              std::make_shared<const std::string>(std::move(prepared.image.bytes)),
                                              std::move(prepared.image.mime)});
          (void)c.app().update(*v.composer_, [&](input::TextInput& t, ui::Context<input::TextInput>& tc) {
            // The mark goes into the text as "[image-4] ", which ties the attachment to a place in
            // the prompt.
            t.insert("[image-" + std::to_string(number) + "] ", nullptr, tc);
          });
          c.notify();
        });
      })
      .detach();
}

}  // namespace velmoran::desktop::app
