// The composer's send: one prompt, edit or new thread to one host, or a
// toast that says why not; what comes back of it (refused, dropped or taken
// back) goes into the thread's draft. Also the new-thread form's target,
// the queued messages' actions, editing a sent message and the pasted
// images' way in.

#include "desktop/composer/composer_pane.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "desktop/composer/drafts.hpp"
#include "desktop/shell/shared_state.hpp"
#include "ui/imaging/shrink.hpp"

namespace velmoran::desktop::composer {

using shell::Attachment;
using shell::HostEntry;
using shell::Msg;
using shell::SharedState;
using shell::offline_refusal;
using thread::EditingMessage;
using thread::ImageReferences;
using thread::Pane;
using thread::ThreadPane;
using thread::ThreadTarget;
using thread::inline_image_numbers;
using thread::split_image_references;
namespace pane = thread::pane;
namespace row = thread::row;

namespace {

// Null for a pane that shows no thread. The pointer does not own the thread's pane, so it should
// not be kept past a change of pane.
ThreadPane* open_in(Pane& pane) {
  auto* t = std::get_if<pane::Thread>(&pane);
  return t ? t->pane.get() : nullptr;
}

// A thread's draft goes by its host and id. The new-thread form has the pair of two empty strings,
// so all its targets share one draft. Other panes have no key, and saving and restoring do nothing
// for them.
std::optional<DraftKey> draft_key_of(Pane& pane) {
  if (const ThreadPane* p = open_in(pane)) return DraftKey(p->host, p->thread_id);
  if (std::holds_alternative<pane::NewThread>(pane)) return DraftKey();
  return std::nullopt;
}

// The menus' choices end alike: the menu closed, the focus back in the composer.
void after_choice(ComposerPane& composer, SharedState& shared, ui::Window* window, ComposerCx& cx) {
  shared.close_menu(cx);
  composer.focus(window);
  cx.notify();
}

// The host a thread or a targeted new-thread form writes to.
std::optional<std::string_view> pane_host_name(Pane& pane) {
  if (const ThreadPane* p = open_in(pane)) return p->host;
  if (const auto* form = std::get_if<pane::NewThread>(&pane); form && form->target) return form->target->host;
  return std::nullopt;
}

}  // namespace

// Creates the text fields, then the subscriptions on them, then restores the stored choices. The
// subscriptions are kept in a member so that they last as long as the composer.
void ComposerPane::make_inputs(ComposerCx& cx) {
  input_ = cx.app().new_entity<input::TextInput>(
      [](ui::Context<input::TextInput>& c) { return input::TextInput::make("Write to the agent", false, c); });
  base_filter_ = cx.app().new_entity<input::TextInput>(
      [](ui::Context<input::TextInput>& c) { return input::TextInput::make("Branch, commit or revset", true, c); });
  focus_ = cx.app().read(*input_).focus_handle();
  base_filter_focus_ = cx.app().read(*base_filter_).focus_handle();
  models_.make_inputs(cx);
  form_.make_inputs(cx);
  // The pickers' lists follow what is typed.
  const ui::Entity<input::TextInput>* searches[] = {&*base_filter_, &*models_.search(), &*form_.search()};
  for (const auto* search : searches) {
    subscriptions_.push_back(
        cx.subscribe<input::Edited>(*search, [](ComposerPane&, const auto&, const input::Edited&, ComposerCx& c) {
          c.emit(ComposerAsk(ask::Redraw{}));
          c.notify();
        }));
  }
  // A submit goes out as an ask through send, with the queued flag taken from the kind of submit.
  subscriptions_.push_back(cx.subscribe<input::SubmitEvent>(
      *input_, [](ComposerPane& self, const auto&, const input::SubmitEvent& e, ComposerCx& c) {
        self.send(ask::Send{.queued = e.kind == input::SubmitKind::SubmitQueued}, c);
      }));
  // Each edit of the message text saves the draft, so little is lost if the program ends.
  subscriptions_.push_back(cx.subscribe<input::Edited>(
      *input_, [](ComposerPane& self, const auto&, const input::Edited&, ComposerCx& c) { self.save_draft(c.app()); }));
  subscriptions_.push_back(cx.subscribe<input::PastedImage>(
      *input_, [](ComposerPane& self, const auto&, const input::PastedImage& e, ComposerCx& c) {
        self.attach_pasted_image(e.image, c);
      }));
  // The stored choices come last, when the inputs of both parts exist.
  models_.restore(*shared_->cache);
  form_.restore(*shared_->cache);
}

ThreadPane* ComposerPane::open_pane() const { return open_in(*pane_); }

// Does nothing without a window or before the inputs are made, so callers may pass a null window.
void ComposerPane::focus(ui::Window* window) const {
  if (window && focus_) focus_->focus(*window);
}

void ComposerPane::focus_later(ui::App& app) const {
  if (!focus_) return;
  for (const ui::WindowHandle handle : app.windows()) {
    ui::Window* w = app.window(handle);
    if (!w) continue;
    // The focus is moved after the current work, and only if it is still where it was when this
    // was asked. A field focused in the meantime keeps it.
    w->defer([focus = *focus_, was = w->focused()](ui::Window& later, ui::App&) {
      if (later.focused() == was) focus.focus(later);
    });
  }
}

// Null has two meanings here: the pane names no host, or it names one that is not known.
// pane_host_offline tells them apart.
const HostEntry* ComposerPane::pane_host() const {
  const auto name = pane_host_name(*pane_);
  return name ? shared_->find_host(*name) : nullptr;
}

// A pane without a host, such as a form with no target, is not offline. A named host that cannot
// be found is.
bool ComposerPane::pane_host_offline() const {
  if (!pane_host_name(*pane_)) return false;
  const HostEntry* host = pane_host();
  return host == nullptr || !host->connected();
}

std::optional<DraftKey> ComposerPane::draft_key() const { return draft_key_of(*pane_); }

// Hands the ask to whoever listens to the composer and sends nothing itself; the sending is in
// send_now.
void ComposerPane::send(ask::Send send, ComposerCx& cx) { cx.emit(ComposerAsk(send)); }

// The focus goes back when asked for, whatever came of the send.
void ComposerPane::send_now(const ask::Send& send, ComposerCx& cx) {
  sends_.send_from_composer(*this, send.queued, send.window, cx);
  if (send.refocus) focus(send.window);
}

// Empties the composer in memory and in the cache. Were the stored draft left, entering the pane
// again would bring back the message just sent.
void ComposerPane::clear_composer_after_send(ui::Window* window, ComposerCx& cx) {
  attachments_.clear();
  (void)cx.app().update(*input_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    (void)t.take_text(window, c);
  });
  if (auto key = draft_key()) {
    (void)shared_->cache->with(
        [&](services::DesktopCache& c) { return c.clear_draft(key->first, key->second); });
  }
}

void ComposerPane::add_attachment(Attachment attachment, ComposerCx& cx) {
  attachments_.push_back(std::move(attachment));
  cx.notify();
}

// Lists the attachments whose chip still stands in the text, in the order they were attached.
// Deleting a chip by hand thus keeps its image out of the list, though the attachment remains. The
// pointers reach into the attachments and end with the next change to them.
std::vector<const Attachment*> ComposerPane::composer_images(ui::App& app) const {
  std::vector<const Attachment*> out;
  if (!input_) return out;
  const std::string_view text = app.read(*input_).text();
  for (const auto& a : attachments_) {
    if (text.find(input::image_chip(a.number)) != std::string_view::npos) out.push_back(&a);
  }
  return out;
}

// The attachment and its chips both go before the draft is saved, so the stored text and images
// agree.
void ComposerPane::remove_image_attachment(std::uint32_t number, ui::Window* window, ComposerCx& cx) {
  std::erase_if(attachments_, [&](const Attachment& a) { return a.number == number; });
  if (input_) {
    // The chip with the blank its insertion added first, so no blank is left behind.
    const std::string chip = input::image_chip(number);
    (void)cx.app().update(*input_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
      t.remove_text_occurrences(chip + " ", window, c);
      t.remove_text_occurrences(chip, window, c);
    });
  }
  save_draft(cx.app());
  focus(window);
  cx.notify();
}

// Takes a pasted image in three steps: the bytes are copied out of the event, shrunk and decoded
// in the background, and attached back on the foreground. The composer is held weakly, so a
// pending image does not keep it alive.
void ComposerPane::attach_pasted_image(const ui::ClipboardImage& pasted, ComposerCx& cx) {
  // The draft the image was pasted into. Coming back to the same thread before the work ends gives
  // an equal key, and the image is still attached.
  const auto origin = draft_key();
  ++preparing_images_;
  auto weak = cx.weak_entity();
  ui::App* app = &cx.app();
  std::string bytes(reinterpret_cast<const char*>(pasted.bytes.data()), pasted.bytes.size());
  struct Prepared {
    ui::imaging::ShrunkImage image;
    std::shared_ptr<ui::RenderImage> preview;
  };
  app->background()
      .spawn([bytes = std::move(bytes), mime = pasted.mime]() mutable {
        Prepared out{ui::imaging::shrink_image(std::move(bytes), std::move(mime)), nullptr};
        if (auto decoded = ui::decode_image(out.image.bytes, out.image.mime, 512)) out.preview = std::move(*decoded);
        return out;
      })
      .then(app->foreground(), [app, weak, origin](Prepared prepared) {
        (void)app->update(weak, [&](ComposerPane& self, ComposerCx& c) {
          // Counted down before the early returns, so an image that is dropped or unreadable does
          // not leave the count raised.
          --self.preparing_images_;
          // A pane change meanwhile: the image belonged to another draft.
          if (self.draft_key() != origin) return;
          if (!prepared.preview) {
            return self.shared_->push_toast("The pasted image could not be read", std::nullopt, c);
          }
          // The new number is one above the highest in use: after 1 and 3 comes 4, and the first
          // image gets 1. Gaps are not filled, so a chip of a removed number does not come to mean
          // another image.
          std::uint32_t number = 1;
          for (const auto& a : self.attachments_) number = std::max(number, a.number + 1);
          const ui::Size size = prepared.preview->size();
          // The attachment is in the list before its chip enters the text, so a draft saved on
          // that edit includes the image.
          self.attachments_.push_back(Attachment{prepared.preview, size, number,
                                                 std::make_shared<const std::string>(std::move(prepared.image.bytes)),
                                                 std::move(prepared.image.mime)});
          (void)c.app().update(*self.input_, [&](input::TextInput& t, ui::Context<input::TextInput>& tc) {
            t.insert(input::image_chip(number) + " ", nullptr, tc);
          });
          c.notify();
        });
      })
      .detach();
}

// The pane's host is passed along with the model, as with a preset; an effort is chosen without
// it.
void ComposerPane::choose_model(std::string model, ui::Window* window, ComposerCx& cx) {
  models_.choose_model(std::move(model), pane_host());
  after_model_choice(window, cx);
}

void ComposerPane::choose_effort(std::string effort, ui::Window* window, ComposerCx& cx) {
  models_.choose_effort(std::move(effort));
  after_model_choice(window, cx);
}

void ComposerPane::choose_preset(Preset preset, ui::Window* window, ComposerCx& cx) {
  models_.choose_preset(std::move(preset), pane_host());
  after_model_choice(window, cx);
}

// A choice made while a thread is open does not become the default for new ones.
void ComposerPane::after_model_choice(ui::Window* window, ComposerCx& cx) {
  // What the new-thread form chose is the next new thread's default.
  if (std::holds_alternative<pane::NewThread>(*pane_)) models_.persist_last_model(*shared_->cache);
  after_choice(*this, *shared_, window, cx);
}

// With a thread open, the choice is a request to its host to move the thread now. Otherwise
// nothing is sent: the form remembers the base and turns isolation on, as a base applies to a
// separate workspace.
void ComposerPane::choose_base(std::optional<std::string> base, ui::Window* window, ComposerCx& cx) {
  SharedState& shared = *shared_;
  if (const ThreadPane* p = open_pane()) {
    // Sent to a host that is away, the move would be lost without a word.
    if (auto offline = offline_refusal(p->host, shared.find_host(p->host))) {
      shared.close_menu(cx);
      return shared.push_toast(*offline, std::nullopt, cx);
    }
    shared.send_to_host(p->host,
                        protocol::request::MoveToWorkspace{shared.next_request_id(), p->thread_id, std::move(base)});
  } else {
    // On the new-thread form: the new thread's workspace starts there.
    form_.set_chosen_base(std::move(base));
    set_isolate(true, window, cx);
  }
  after_choice(*this, shared, window, cx);
}

// Sends the removal for the open thread. With no thread open it just closes the menu, and with the
// host away a toast explains why nothing was sent.
void ComposerPane::request_remove_workspace(bool detach, ComposerCx& cx) {
  SharedState& shared = *shared_;
  if (const ThreadPane* p = open_pane()) {
    if (auto offline = offline_refusal(p->host, shared.find_host(p->host))) {
      shared.close_menu(cx);
      return shared.push_toast(*offline, std::nullopt, cx);
    }
    shared.send_to_host(p->host, protocol::request::RemoveWorkspace{shared.next_request_id(), p->thread_id, detach});
  }
  shared.close_menu(cx);
}

void ComposerPane::set_up_proxy(ui::Window& window, ComposerCx& cx) {
  const HostEntry* host = pane_host();
  // A pane whose host is unknown asks for the proxy settings without naming one.
  cx.emit(ComposerAsk(ask::SetUpProxy{host ? std::optional(host->name) : std::nullopt, &window}));
}

void ComposerPane::open_new_thread_pane(std::optional<ThreadTarget> target, ui::Window* window,
                                   ComposerCx& cx) {
  SharedState& shared = *shared_;
  const auto listed = [&](const ThreadTarget& t) {
    const HostEntry* h = shared.find_host(t.host);
    return h && find_project(*h, t.project);
  };
  // A target is stored only when its host lists the project, and the form then shows what is
  // stored. A call without a target, or with one that is not listed, therefore falls back to the
  // last target used.
  if (target && listed(*target)) form_.write_last_target(*target, *shared.cache);
  std::optional<ThreadTarget> shown = form_.read_last_target(*shared.cache);
  // The stored target may name a host or project that has since gone; the form then opens with
  // none.
  if (shown && !listed(*shown)) shown.reset();
  models_.restore_last(*shared.cache);
  cx.emit(ComposerAsk(ask::ShowForm{shown}));
  shared.close_menu(cx);
  // A target that gets here passed the check above, so its host and project were both found.
  if (shown) {
    const HostEntry* h = shared.find_host(shown->host);
    shared.request_vcs_status(shown->host, find_project(*h, shown->project)->path);
  }
  // Opened from a host's message or a launch, with no window at hand.
  if (window) focus(window);
  else focus_later(cx.app());
  cx.notify();
}

void ComposerPane::set_new_thread_target(ThreadTarget target, ui::Window* window, ComposerCx& cx) {
  SharedState& shared = *shared_;
  form_.write_last_target(target, *shared.cache);
  // The form's target is set before the models are fitted, because pane_host reads the host from
  // it.
  if (auto* form = std::get_if<pane::NewThread>(&*pane_)) form->target = target;
  models_.fit_to(pane_host());
  shared.close_menu(cx);
  if (const HostEntry* h = shared.find_host(target.host)) {
    if (const protocol::Project* project = find_project(*h, target.project)) {
      shared.request_vcs_status(target.host, project->path);
    }
  }
  focus(window);
  cx.notify();
}

void ComposerPane::set_isolate(bool on, ui::Window* window, ComposerCx& cx) {
  form_.set_isolate(on, *shared_->cache);
  focus(window);
  cx.notify();
}

// Runs while the old pane is still in place, since the draft key and the draft are read from it.
// The key it returns is to be handed to enter_pane once the new pane is set.
std::optional<DraftKey> ComposerPane::leave_pane(Pane& next, ComposerCx& cx) {
  auto before = draft_key();
  // The same thread opened again keeps its draft where it is: only an edit
  // under way ends, its draft back in the composer.
  if (before && draft_key_of(next) == before) {
    cancel_edit(nullptr, cx);
  } else {
    // When a sent message is being edited, this stores the draft set aside by the edit, not the
    // text of the edited message.
    save_draft(cx.app());
  }
  return before;
}

// With an unchanged key the composer already holds the right draft, so nothing is loaded over it.
// The models are fitted in either case, as the host may differ between two new-thread forms that
// share a key.
void ComposerPane::enter_pane(const std::optional<DraftKey>& before, ComposerCx& cx) {
  if (draft_key() != before) restore_draft(nullptr, cx);
  models_.fit_to(pane_host());
}

ComposerMessage message_for_composer(services::SharedCache& cache, const row::UserMessage& user) {
  // The message as typed: its body, and its images under their own numbers.
  const ImageReferences refs = split_image_references(user.text);
  // Numbers listed with the references are preferred; without them, those found inside the body
  // are used.
  const std::vector<std::uint32_t> numbers = refs.numbers.empty() ? inline_image_numbers(refs.body) : refs.numbers;
  ComposerMessage out{std::string(refs.body), {}};
  // The i-th number names the i-th image; what has no partner is left out.
  for (std::size_t i = 0; i < std::min(user.blob_ids.size(), numbers.size()); ++i) {
    // An image that is not in the cache or cannot be decoded is skipped, and the others keep their
    // own numbers. With numbers 2 and 5 and the first image missing, the second still comes back
    // as 5.
    auto blob = cache.with([&](services::DesktopCache& c) { return c.read_blob(user.blob_ids[i]); });
    if (!blob || !*blob) continue;
    auto decoded = ui::decode_image((*blob)->bytes, (*blob)->mime, 512);
    if (!decoded) continue;
    const std::uint32_t number = numbers[i];
    out.images.push_back(Attachment{*decoded, (*decoded)->size(), number,
                                    std::make_shared<const std::string>(std::move((*blob)->bytes)), (*blob)->mime});
    // Only images the text points at are sent: one it no longer names gets
    // its chip back, once.
    const std::string chip = input::image_chip(number);
    // The chip is looked for in the text built so far, so a number that occurs twice does not add
    // a second one.
    if (out.text.find(chip) == std::string::npos) out.text += (out.text.empty() ? "" : " ") + chip;
  }
  return out;
}

// Turns an image from a host's message into an attachment, or into nothing when its data cannot be
// read. The caller passes the same counter for all images of a message.
std::optional<Attachment> attachment_from_record(const protocol::ImageAttachment& record, std::uint32_t& previous) {
  auto bytes = text::base64_decode(record.data);
  if (!bytes) return std::nullopt;
  // A record without a number follows the one before it: none, 5, none gives 1, 5, 6 from a
  // counter of 0. The counter moves before the picture is decoded, so an unreadable picture still
  // uses up its number.
  const std::uint32_t n = record.n.value_or(previous + 1);
  previous = n;
  auto decoded = ui::decode_image(*bytes, record.mime_type);
  if (!decoded) return std::nullopt;
  return Attachment{*decoded, (*decoded)->size(), n, std::make_shared<const std::string>(std::move(*bytes)),
                    record.mime_type};
}

// Puts a sent message into the composer for editing and sets the current draft aside in the
// thread's pane, where cancel_edit finds it. The checks come first, so a refused edit leaves the
// composer as it was.
void ComposerPane::begin_edit_from_entry(std::size_t row, ui::Window* window, ComposerCx& cx) {
  SharedState& shared = *shared_;
  ThreadPane* p = open_pane();
  if (!p) return;
  const HostEntry* h = shared.find_host(p->host);
  if (const auto* summary = h ? h->threads.find_thread_row(p->thread_id) : nullptr; summary && summary->running_since) {
    return shared.push_toast("The thread is running; stop it first", std::nullopt, cx);
  }
  // One edit at a time may be pending. The row is checked against both lists, because the row and
  // its entry id are read from them by the same index.
  if (p->pending_edit || row >= p->transcript.rows.size() || row >= p->transcript.row_entry_ids.size()) return;
  const auto* user = std::get_if<row::UserMessage>(&p->transcript.rows[row]);
  if (!user) return;
  const std::string entry_id(p->transcript.row_entry_ids[row]);
  // An answer to the agent's questions shows as a message but is none to edit.
  const auto entry = std::ranges::find(p->entries, entry_id, &protocol::Entry::id);
  if (entry == p->entries.end() || !std::holds_alternative<protocol::Body::User>(entry->body)) return;
  ComposerMessage message = message_for_composer(*shared.cache, *user);
  const std::string& message_text = message.text;
  // The draft is set aside on the first edit alone. Going from one edited message to another
  // changes just the entry id; otherwise the text of the first message would replace the user's
  // own draft.
  if (!p->editing) {
    p->editing = EditingMessage{entry_id, cx.app().read(*input_).input_state(), attachments_};
  } else {
    p->editing->entry_id = entry_id;
  }
  attachments_ = std::move(message.images);
  p->transcript_list->remeasure();
  shared.close_menu(cx);
  (void)cx.app().update(*input_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    // Both ends of the selection lie at the end of the text, so the cursor stands after the last
    // character.
    t.restore_input_state({message_text, {message_text.size(), message_text.size()}, false}, window, c);
  });
  focus(window);
  cx.notify();
}

// Returns whether there was an edit to end. The text typed during the edit is dropped and the
// draft set aside comes back with its images and selection.
bool ComposerPane::cancel_edit(ui::Window* window, ComposerCx& cx) {
  ThreadPane* p = open_pane();
  if (!p || !p->editing) return false;
  EditingMessage editing = std::move(*p->editing);
  // The edit is over before the input is filled again, so a draft saved on that change is read
  // from the composer and not from the emptied edit.
  p->editing.reset();
  p->transcript_list->remeasure();
  attachments_ = std::move(editing.attachments);
  (void)cx.app().update(*input_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.restore_input_state(std::move(editing.composer), window, c);
  });
  cx.notify();
  return true;
}

// A message taken out of the queue goes back into its thread's draft, whether or not that thread
// is open. Images that cannot be read are left out. Numbering starts from 0, so a first image
// without a number becomes 1.
void ComposerPane::on_unqueued(const std::string& host, Msg::Unqueued& message, ComposerCx& cx) {
  std::vector<Attachment> images;
  std::uint32_t previous = 0;
  for (const auto& record : message.images) {
    if (auto attachment = attachment_from_record(record, previous)) images.push_back(std::move(*attachment));
  }
  append_to_draft(host, message.thread_id, message.text, std::move(images), cx);
}

void ComposerPane::on_vcs_status(const std::string& host, Msg::VcsStatus& status, ComposerCx& cx) {
  // A redraw is asked for when the shared state reports true for the status, not for each one that
  // arrives.
  if (shared_->on_vcs_status(host, status)) cx.emit(ComposerAsk(ask::Redraw{}));
}

}  // namespace velmoran::desktop::composer
