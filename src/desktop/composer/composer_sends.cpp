// The composer's sends: one prompt, edit or new thread to one host, or a
// toast that says why not; what a host refuses, or leaves unanswered when
// it drops, goes back into the thread's draft. Also the queued messages'
// actions and the stop button.

#include "desktop/composer/composer_sends.hpp"

#include "base/ids.hpp"
#include "base/text.hpp"
#include "desktop/composer/composer_pane.hpp"
#include "desktop/composer/drafts.hpp"
#include "desktop/shell/shared_state.hpp"

namespace velmoran::desktop::composer {

using shell::Attachment;
using shell::DirectoryStatus;
using shell::HostEntry;
using shell::ModelPickerMenu;
using shell::SendMenu;
using shell::SharedState;
using shell::TargetMenu;
using shell::offline_refusal;
using shell::remove_thread_rows;
using thread::EditingMessage;
using thread::Pane;
using thread::PendingEdit;
using thread::PendingMessage;
using thread::QueuedMessage;
using thread::ThreadPane;
using thread::ThreadTarget;
namespace pane = thread::pane;

namespace {

// An attachment without bytes is left out, and the others keep the number they had: of images 1, 2
// and 3 with no bytes for 2, the host gets 1 and 3.
std::vector<protocol::ImageAttachment> image_records(const std::vector<Attachment>& images) {
  std::vector<protocol::ImageAttachment> out;
  for (const auto& a : images) {
    if (!a.bytes) continue;
    out.push_back({a.mime, text::base64_encode(*a.bytes), a.number});
  }
  return out;
}

// take_back_queued finds a refused prompt's echo by text and by this kind, so the echo has to be
// added with the same mapping.
PendingMessage::Kind kind_of(protocol::PromptMode mode) {
  switch (mode) {
    case protocol::PromptMode::steer: return PendingMessage::Steer;
    case protocol::PromptMode::follow_up: return PendingMessage::FollowUp;
    default: return PendingMessage::Prompt;
  }
}

// The sent text shown at the transcript's end until the host's entry comes.
void append_local_echo(ThreadPane* p, const std::string& host, const std::string& thread_id, std::string text,
                       PendingMessage::Kind kind) {
  // The user may have another thread open by the time the echo is due. It is then left out, so
  // that the text can't show up under the wrong thread.
  if (!p || p->host != host || p->thread_id != thread_id) return;
  p->pending.push_back(PendingMessage{std::move(text), std::nullopt, kind});
  // The list has one item after the transcript's rows for what is pending, and its height changes
  // with each echo. With 12 rows, that is item 12, measured again as the range 12 to 13.
  const std::size_t tail = p->transcript.rows.size();
  if (p->transcript_list) p->transcript_list->remeasure_items(tail, tail + 1);
}


}  // namespace

// True from the moment create_thread_now records the creation until its entry is taken out on a
// reply, a refusal or a lost connection. It feeds the check for a blocked send.
bool ComposerSends::starting(const std::string& host, const std::string& thread_id) const {
  return std::ranges::any_of(pending_creates_,
                             [&](const PendingCreate& c) { return c.host == host && c.row.id == thread_id; });
}

// Gathers what the composer, the pane and the host say into a SendCheck, lets decide_send judge
// it, then carries out the decision. The state is read before anything is sent or cleared, so a
// refused send leaves the draft as it was.
void ComposerSends::send_from_composer(ComposerPane& composer, bool queued, ui::Window* window, ComposerCx& cx) {
  if (!composer.input_) return;
  SharedState& shared = *composer.shared_;
  if (shared.menus.is_open(SendMenu{})) shared.close_menu(cx);
  const std::string text(text::trim(cx.app().read(*composer.input_).text()));
  // Copies, since the composer's own attachments are cleared or replaced while the send is still
  // under way.
  std::vector<Attachment> images;
  for (const Attachment* a : composer.composer_images(cx.app())) images.push_back(*a);

  SendCheck check;
  check.preparing_images = composer.preparing_images_ > 0;
  check.blank = text.empty();
  check.has_model = composer.models_.model().has_value();
  const HostEntry* host = nullptr;
  const protocol::ThreadSummary* row = nullptr;
  std::optional<ThreadTarget> target;
  Pane& pane = *composer.pane_;
  if (const ThreadPane* p = composer.open_pane()) {
    check.pane = SendCheck::Pane::Thread;
    check.editing = p->editing.has_value();
    check.host = p->host;
    host = shared.find_host(p->host);
    // Without a host or a row, the thread counts as not running and its workspace as not missing.
    // send_blocked_reason is given the null row and has to cope with it.
    row = host ? host->threads.find_thread_row(p->thread_id) : nullptr;
    check.running = row && row->running_since;
    check.workspace_missing = row && row->workspace_missing;
    check.blocked = send_blocked_reason(row, starting(p->host, p->thread_id));
  } else if (const auto* form = std::get_if<pane::NewThread>(&pane)) {
    check.pane = SendCheck::Pane::NewThread;
    target = form->target;
    check.has_project = target.has_value();
    if (target) {
      check.host = target->host;
      host = shared.find_host(target->host);
    }
  }
  // A host that can't be found counts as not connected, as does a pane that is neither a thread
  // nor a new-thread form.
  check.connected = host && host->connected();

  const SendDecision decision = decide_send(check);
  if (decision.toast) shared.push_toast(*decision.toast, std::nullopt, cx);
  if (decision.open == SendDecision::Open::ModelPicker) shared.open_menu(ModelPickerMenu{}, cx);
  // The project search is opened only if open_menu says that the menu did open.
  if (decision.open == SendDecision::Open::ProjectPicker && shared.open_menu(TargetMenu{}, cx)) {
    composer.form_.open_project_search(shared, window);
  }
  // The branches rely on decide_send: Create reads the target and Prompt reads the open thread
  // without a check, so it may choose Create only when has_project is set, and Prompt only for a
  // thread pane.
  switch (decision.path) {
    case SendDecision::Path::Refused: return;
    case SendDecision::Path::Edit: return send_edit_now(composer, text, std::move(images), window, cx);
    case SendDecision::Path::Create: return create_thread_now(composer, *target, text, std::move(images), window, cx);
    case SendDecision::Path::Prompt: {
      // Queueing matters only while the thread runs. An idle thread gets a plain prompt even if
      // queued is set; a running one gets a follow-up if queued is set and a steer if not.
      const protocol::PromptMode mode = !check.running ? protocol::PromptMode::prompt
                                        : queued       ? protocol::PromptMode::follow_up
                                                       : protocol::PromptMode::steer;
      const ThreadPane* p = composer.open_pane();
      // Copied out of the pane before the composer is cleared, so that the send doesn't depend on
      // what clearing does to the pane.
      const std::string host_name = p->host, thread_id = p->thread_id;
      composer.clear_composer_after_send(window, cx);
      return send_prompt(composer, host_name, thread_id, text, std::move(images), mode, cx);
    }
  }
}

// Sends to a thread that exists and remembers the send under its request id, so that on_ok can
// forget it and on_error or a lost connection can put it back in the draft.
void ComposerSends::send_prompt(ComposerPane& composer, const std::string& host, const std::string& thread_id,
                                   std::string text, std::vector<Attachment> images, protocol::PromptMode mode,
                                   ComposerCx& cx) {
  SharedState& shared = *composer.shared_;
  const std::uint64_t id = shared.next_request_id();
  std::optional<protocol::TitleGen> title;
  if (mode == protocol::PromptMode::prompt) {
    const HostEntry* h = shared.find_host(host);
    const auto* row = h ? h->threads.find_thread_row(thread_id) : nullptr;
    // A title is asked for only with the first prompt of a thread that has no entries yet. The
    // Titling mark set here is taken off again by take_back_queued if the prompt comes back.
    if (row && row->entry_count == 0) {
      title = shared.settings.title;
      cx.emit(ComposerAsk(ask::Titling{host, thread_id, true}));
    }
  }
  shared.send_to_host(host, protocol::request::Prompt{id, thread_id, text, mode, composer.models_.model(), composer.models_.effort(),
                                                      image_records(images), std::move(title),
                                                      services::enabled_tools(shared.settings)});
  // The request above took copies of the text and images, because this record needs them whole for
  // a refusal. The text is moved only at its last use, in the echo.
  sent_prompts_[id] = SentPrompt{host, thread_id, text, std::move(images), mode};
  append_local_echo(composer.open_pane(), host, thread_id, std::move(text), kind_of(mode));
  cx.notify();
}

void ComposerSends::create_thread_now(ComposerPane& composer, const ThreadTarget& target, std::string text,
                                     std::vector<Attachment> images, ui::Window* window, ComposerCx& cx) {
  SharedState& shared = *composer.shared_;
  HostEntry* host = shared.find_host(target.host);
  // Leaves before the composer is cleared, so the text stays there if the host is gone.
  if (!host) return;
  const protocol::Project* project = find_project(*host, target.project);
  const DirectoryStatus* dir = nullptr;
  if (project) {
    const auto found = host->directories.find(project->path);
    if (found != host->directories.end()) dir = &found->second;
  }
  // The form's wish to isolate counts only if the host has reported on the project's directory and
  // found version control there. Otherwise the thread is created without isolation and no base is
  // sent.
  const bool isolating = composer.form_.isolate() && dir && dir->vcs.has_value();
  const std::optional<std::string> base = isolating ? composer.form_.chosen_base() : std::nullopt;
  const std::uint64_t id = shared.next_request_id();
  const std::int64_t now = shared.now_ms();
  const std::string thread_id = ids::uuid_v7();

  protocol::ThreadSummary row;
  row.id = thread_id;
  row.project_id = target.project;
  if (project) row.cwd = project->path;
  row.name = placeholder_name(text);
  row.model = composer.models_.model();
  row.effort = composer.models_.effort();
  // With running_since set, the row counts as running at once, so the stop button already works on
  // it.
  row.running_since = row.prompted_at = now;
  row.created_at = row.updated_at = now;
  if (isolating) row.setup = protocol::SetupStep::workspace;

  composer.clear_composer_after_send(window, cx);
  protocol::FirstPrompt prompt{text, composer.models_.model(), composer.models_.effort(), image_records(images), shared.settings.title,
                               services::enabled_tools(shared.settings)};
  shared.send_to_host(target.host, protocol::request::CreateThread{id, thread_id, target.project, isolating, base,
                                                                   std::nullopt, std::nullopt,
                                                                   protocol::ReportKind::reply,
                                                                   protocol::ReportWhen::asap, std::move(prompt)});
  insert_thread_front(host->threads, row);
  cx.emit(ComposerAsk(ask::Titling{target.host, thread_id, true}));
  // The chosen base was for this thread alone, and the next one starts without it. The creation
  // keeps its own copy, which return_send_to_draft puts back in the form.
  composer.form_.set_chosen_base(std::nullopt);
  // Recorded before OpenCreated is emitted, because created_thread_shown looks here for the text
  // to echo.
  pending_creates_.push_back(PendingCreate{row, target.host, target.project, text, std::move(images), base, id});
  cx.emit(ComposerAsk(ask::OpenCreated{target.host, thread_id, window}));
  cx.notify();
}

// Second half of create_thread_now, for when the new thread's pane is open: the echo needs that
// pane and couldn't be added earlier. If the creation has been settled by then, there is no echo,
// but the composer still gets the focus.
void ComposerSends::created_thread_shown(ComposerPane& composer, const std::string& host, const std::string& thread_id,
                                         ui::Window* window, ComposerCx& cx) {
  const auto created = std::ranges::find_if(
      pending_creates_, [&](const PendingCreate& c) { return c.host == host && c.row.id == thread_id; });
  if (created != pending_creates_.end()) {
    append_local_echo(composer.open_pane(), host, thread_id, created->text, PendingMessage::Prompt);
  }
  composer.focus(window);
  cx.notify();
}

// While a message is edited, p->editing holds what the composer had before. Sending moves the edit
// to p->pending_edit and gives the composer its earlier content back; on a refusal,
// settle_pending_edit reverses this.
void ComposerSends::send_edit_now(ComposerPane& composer, std::string text, std::vector<Attachment> images,
                                 ui::Window* window, ComposerCx& cx) {
  SharedState& shared = *composer.shared_;
  ThreadPane* p = composer.open_pane();
  if (!p || !p->editing) return;
  const std::uint64_t id = shared.next_request_id();
  // Moved out before the reset, as the entry id, the attachments and the composer state are all
  // needed further down.
  EditingMessage editing = std::move(*p->editing);
  p->editing.reset();
  // The rows built again without the edit, the list after them.
  p->transcript = thread::rows_for_entries(p->entries);
  thread::reset_transcript_list(*p);
  p->transcript_list->set_follow_end(true);
  // Text and images are copied here so that a refused edit can be restored in full. The request id
  // ties the reply to this edit.
  p->pending_edit = PendingEdit{editing.entry_id, text, images, id};
  shared.send_to_host(p->host, protocol::request::EditMessage{id, p->thread_id, editing.entry_id, text,
                                                              composer.models_.model(), composer.models_.effort(), image_records(images),
                                                              services::enabled_tools(shared.settings)});
  // Attachments and text return together, so the composer is again just as it was when the edit
  // began.
  composer.attachments_ = std::move(editing.attachments);
  (void)cx.app().update(*composer.input_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.restore_input_state(std::move(editing.composer), window, c);
  });
  // Added after the rows and the list were rebuilt, since the item to measure is found from the
  // new row count.
  append_local_echo(composer.open_pane(), p->host, p->thread_id, std::move(text), PendingMessage::Prompt);
  cx.notify();
}

// The message is taken by value: Cancel and Take still need its text and id after remove() has
// dropped the entries it was matched with.
void ComposerSends::queued_message_action(ComposerPane& composer, PendingMessage message, QueuedAction action,
                                          ComposerCx& cx) {
  SharedState& shared = *composer.shared_;
  const std::uint64_t id = shared.next_request_id();
  ThreadPane* p = composer.open_pane();
  if (!p) return;
  // Checked before anything changes, so with an offline host the message stays where it is and the
  // user gets a toast.
  if (auto offline = offline_refusal(p->host, shared.find_host(p->host))) {
    return shared.push_toast(*offline, std::nullopt, cx);
  }
  const auto same = [&](const PendingMessage& m) {
    return m.text == message.text && m.kind == message.kind && m.queued_id == message.queued_id;
  };
  // A queued message can be in the local pending list, in the host's live queue or in both. Both
  // are searched so that they are changed together.
  const auto pending = std::ranges::find_if(p->pending, same);
  // What the host's queue events list: matched by text and id.
  const auto queued = std::ranges::find_if(p->live.queue, [&](const QueuedMessage& q) {
    return q.text == message.text && q.id == message.queued_id &&
           q.steering == (message.kind == PendingMessage::Steer);
  });
  const bool in_pending = pending != p->pending.end();
  const bool in_queue = queued != p->live.queue.end();
  // In neither list, the message has already left the queue and there is nothing to act on.
  if (!in_pending && !in_queue) return;
  // Erasing makes the two iterators invalid, so this may run once per action and nothing may use
  // them afterwards.
  const auto remove = [&] {
    if (in_pending) p->pending.erase(pending);
    if (in_queue) p->live.queue.erase(queued);
  };
  switch (action) {
    case QueuedAction::Take:
      // Take and Steer name the message to the host by its id, so without one they leave before
      // changing anything. Cancel also sends the text and can do without the id.
      if (!message.queued_id) return;
      remove();
      shared.send_to_host(p->host, protocol::request::TakeQueued{id, p->thread_id, *message.queued_id});
      break;
    case QueuedAction::Steer:
      if (!message.queued_id) return;
      // The kind changes along with the queue's steering flag, because the lookup above compares
      // both with the message's kind the next time.
      if (in_pending) pending->kind = PendingMessage::Steer;
      if (in_queue) queued->steering = true;
      shared.send_to_host(p->host, protocol::request::SteerQueued{id, p->thread_id, *message.queued_id});
      break;
    case QueuedAction::Cancel:
      remove();
      shared.send_to_host(p->host, protocol::request::CancelQueued{id, p->thread_id, message.text, message.queued_id});
      break;
  }
  const std::size_t tail = p->transcript.rows.size();
  if (p->transcript_list) p->transcript_list->remeasure_items(tail, tail + 1);
  cx.emit(ComposerAsk(ask::Redraw{}));
  cx.notify();
}

// Asks the host to abort and leaves the row as it is: running_since isn't cleared here. Nothing is
// sent for a thread that isn't running.
void ComposerSends::stop_thread(ComposerPane& composer, ComposerCx& cx) {
  SharedState& shared = *composer.shared_;
  const ThreadPane* p = composer.open_pane();
  if (!p) return;
  const HostEntry* host = shared.find_host(p->host);
  const auto* summary = host ? host->threads.find_thread_row(p->thread_id) : nullptr;
  if (!summary || !summary->running_since) return;
  shared.send_to_host(p->host, protocol::request::Abort{shared.next_request_id(), p->thread_id});
  cx.notify();
}

// Settles the creation a reply belongs to and returns the id its row was shown under, or nothing
// if this host's reply answers no creation. The id is moved out before the entry is erased.
std::optional<std::string> ComposerSends::take_pending_creation(const std::string& host, std::uint64_t reply_to) {
  const auto found = std::ranges::find_if(
      pending_creates_, [&](const PendingCreate& c) { return c.host == host && c.request_id == reply_to; });
  if (found == pending_creates_.end()) return std::nullopt;
  std::string placeholder = std::move(found->row.id);
  pending_creates_.erase(found);
  return placeholder;
}

// An id that isn't in sent_prompts_ erases nothing, so replies to other requests may come through
// here. Creations are not settled here but by take_pending_creation.
void ComposerSends::on_ok(ComposerPane& composer, const std::string& host, std::uint64_t reply_to) {
  sent_prompts_.erase(reply_to);
  // The edit was taken: a new one may begin.
  if (ThreadPane* p = composer.open_pane();
      p && p->host == host && p->pending_edit && p->pending_edit->request_id == reply_to) {
    p->pending_edit.reset();
  }
}

// Looks for the refused request among the creations, the sent prompts and the open thread's edit,
// and puts what it finds back for the user. An id found in none of them changes nothing.
void ComposerSends::on_error(ComposerPane& composer, const std::string& host, std::uint64_t reply_to, ComposerCx& cx) {
  if (auto found = std::ranges::find(pending_creates_, reply_to, &PendingCreate::request_id);
      found != pending_creates_.end() && found->host == host) {
    // The record leaves the list before the draft is restored, so starting() no longer reports the
    // thread while the events that follow are handled.
    PendingCreate creation = std::move(*found);
    pending_creates_.erase(found);
    return_send_to_draft(composer, std::move(creation), cx);
  }
  if (auto sent = sent_prompts_.find(reply_to); sent != sent_prompts_.end()) {
    SentPrompt prompt = std::move(sent->second);
    sent_prompts_.erase(sent);
    take_back_queued(composer, std::move(prompt), cx);
  }
  if (ThreadPane* p = composer.open_pane();
      p && p->host == host && p->pending_edit && p->pending_edit->request_id == reply_to) {
    settle_pending_edit(composer, cx);
  }
}

// Puts an unconfirmed edit back in the composer. Callers decide that it has failed: on_error by
// the request id, return_unanswered_sends by the lost host. Without a pending edit it does
// nothing.
void ComposerSends::settle_pending_edit(ComposerPane& composer, ComposerCx& cx) {
  ThreadPane* p = composer.open_pane();
  if (!p || !p->pending_edit || !composer.input_) return;
  // The edit is back in the composer, its text as sent.
  PendingEdit edit = std::move(*p->pending_edit);
  p->pending_edit.reset();
  // The rows again as the host's log has them, without the edit's echo,
  // which would otherwise stand there as a message still on its way.
  p->transcript = thread::rows_for_entries(p->entries);
  // The echo carries no request id, so it is recognised by its text. Steers with the same text
  // stay.
  std::erase_if(p->pending, [&](const PendingMessage& m) { return m.kind != PendingMessage::Steer && m.text == edit.text; });
  thread::reset_transcript_list(*p);
  // What was typed since the edit went out is stashed before the edit's text and images replace
  // it, and send_edit_now gives it back after the next try.
  if (!p->editing) {
    const auto state = cx.app().read(*composer.input_).input_state();
    p->editing = EditingMessage{edit.entry_id, state, composer.attachments_};
  }
  composer.attachments_ = std::move(edit.images);
  (void)cx.app().update(*composer.input_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    // Both ends of the range are the text's length, which puts the cursor at the end: "hello"
    // gives 5 and 5.
    t.restore_input_state({edit.text, {edit.text.size(), edit.text.size()}, false}, nullptr, c);
  });
  cx.notify();
}

// Undoes create_thread_now: the row and the titling mark go, and the prompt returns to a draft. If
// the thread was on screen, its pane gives way to a new-thread form with the same project and
// base.
void ComposerSends::return_send_to_draft(ComposerPane& composer, PendingCreate creation, ComposerCx& cx) {
  if (HostEntry* h = composer.shared_->find_host(creation.host)) remove_thread_rows(h->threads, creation.row.id);
  cx.emit(ComposerAsk(ask::Titling{creation.host, creation.row.id, false}));
  const ThreadPane* p = composer.open_pane();
  // Worked out before any pane is opened below, since afterwards the open pane would no longer be
  // the failed thread's.
  const bool was_open = p && p->host == creation.host && p->thread_id == creation.row.id;
  if (was_open && composer.input_) {
    // Text typed into the thread after the send would be lost with it, so it goes to the draft
    // too, ahead of the refused prompt.
    const std::string typed = cx.app().read(*composer.input_).text();
    composer.append_to_draft("", "", typed, composer.attachments_, cx);
  }
  composer.append_to_draft("", "", creation.text, std::move(creation.images), cx);
  if (was_open) {
    composer.open_new_thread_pane(ThreadTarget{creation.host, creation.project_id}, nullptr, cx);
    // Set after the form is opened for the target, so that the base chosen for the failed creation
    // is in place for another try.
    composer.form_.set_chosen_base(std::move(creation.base));
  }
}

// Returns a refused or unanswered prompt to its own thread's draft, whether or not that thread is
// open. Only the echo needs the open pane.
void ComposerSends::take_back_queued(ComposerPane& composer, SentPrompt prompt, ComposerCx& cx) {
  HostEntry* h = composer.shared_->find_host(prompt.host);
  if (!h || !h->threads.find_thread_row(prompt.thread_id)) return;
  // A refused first prompt starts no title; a retitle in flight ends with its own reply.
  cx.emit(ComposerAsk(ask::Titling{prompt.host, prompt.thread_id, false}));
  if (ThreadPane* p = composer.open_pane(); p && p->host == prompt.host && p->thread_id == prompt.thread_id) {
    const auto kind = kind_of(prompt.mode);
    // Only the first match goes: if the same text was sent twice and one is refused, the other
    // echo stays. There may be no match at all, for instance once the pane has been left.
    const auto it = std::ranges::find_if(
        p->pending, [&](const PendingMessage& m) { return m.text == prompt.text && m.kind == kind; });
    if (it != p->pending.end()) p->pending.erase(it);
    if (p->transcript_list) p->transcript_list->remeasure_items(p->transcript.rows.size(), p->transcript.rows.size() + 1);
  }
  composer.append_to_draft(prompt.host, prompt.thread_id, prompt.text, std::move(prompt.images), cx);
}

// For a host whose connection dropped: its creations, prompts and open edit will get no reply, so
// each is handled as if refused. Sends to other hosts stay pending.
void ComposerSends::return_unanswered_sends(ComposerPane& composer, const std::string& host, ComposerCx& cx) {
  bool returned = false;
  std::vector<PendingCreate> creations;
  // The host's creations are moved to a list of their own first, so that pending_creates_ isn't
  // being walked while drafts, panes and events are handled. With creations for hosts A, B and A,
  // both of A's are returned in order and B's stays.
  std::erase_if(pending_creates_, [&](PendingCreate& c) {
    if (c.host != host) return false;
    creations.push_back(std::move(c));
    return true;
  });
  for (auto& c : creations) {
    return_send_to_draft(composer, std::move(c), cx);
    returned = true;
  }
  for (auto it = sent_prompts_.begin(); it != sent_prompts_.end();) {
    if (it->second.host != host) {
      ++it;
      continue;
    }
    SentPrompt prompt = std::move(it->second);
    // erase gives the next position, so the loop can go on after the record is gone.
    it = sent_prompts_.erase(it);
    take_back_queued(composer, std::move(prompt), cx);
    returned = true;
  }
  // One toast covers all the returned sends. An edit alone raises none, as it is settled below
  // without setting the flag.
  if (returned) {
    composer.shared_->push_toast(host + ": connection lost, the message is back in the draft", std::nullopt, cx);
  }
  // An edit the host never confirmed would keep the thread from being edited again.
  if (const ThreadPane* p = composer.open_pane(); p && p->host == host) settle_pending_edit(composer, cx);
}

}  // namespace velmoran::desktop::composer
