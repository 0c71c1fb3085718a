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

using app::Velmoran;
using shell::Attachment;
using shell::HostEntry;
using shell::Msg;
using shell::RootCx;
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

ThreadPane* open_in(Pane& pane) {
  auto* t = std::get_if<pane::Thread>(&pane);
  return t ? t->pane.get() : nullptr;
}

// The menus' choices end alike: the menu closed, the focus back in the composer.
void after_choice(ComposerPane& composer, SharedState& shared, ui::Window* window, RootCx& cx) {
  shared.close_menu(cx);
  composer.focus(window);
  cx.notify();
}

}  // namespace

void ComposerPane::make_inputs(SharedComposerHooks hooks, services::SharedCache& cache, RootCx& cx) {
  hooks_ = std::move(hooks);
  sends_.set_hooks(hooks_);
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
    subscriptions_.push_back(cx.subscribe<input::Edited>(
        *search, [hooks = hooks_](Velmoran& v, const auto&, const input::Edited&, RootCx& c) {
          hooks->refresh_islands(v, c);
          c.notify();
        }));
  }
  subscriptions_.push_back(cx.subscribe<input::SubmitEvent>(
      *input_, [hooks = hooks_](Velmoran& v, const auto&, const input::SubmitEvent& e, RootCx& c) {
        hooks->composer(v).send(v, e.kind == input::SubmitKind::SubmitQueued, nullptr, c);
      }));
  subscriptions_.push_back(cx.subscribe<input::Edited>(
      *input_, [hooks = hooks_](Velmoran& v, const auto&, const input::Edited&, RootCx& c) {
        hooks->composer(v).save_draft(v, c.app());
      }));
  subscriptions_.push_back(cx.subscribe<input::PastedImage>(
      *input_, [hooks = hooks_](Velmoran& v, const auto&, const input::PastedImage& e, RootCx& c) {
        hooks->composer(v).attach_pasted_image(v, e.image, c);
      }));
  models_.restore(cache);
  form_.restore(cache);
}

ThreadPane* ComposerPane::open_pane(Velmoran& root) const { return open_in(hooks_->pane(root)); }

void ComposerPane::focus(ui::Window* window) {
  if (window && focus_) focus_->focus(*window);
}

const HostEntry* ComposerPane::pane_host(Velmoran& root) const {
  Pane& pane = hooks_->pane(root);
  std::string_view name;
  if (const ThreadPane* p = open_in(pane)) {
    name = p->host;
  } else if (const auto* form = std::get_if<pane::NewThread>(&pane); form && form->target) {
    name = form->target->host;
  } else {
    return nullptr;
  }
  return hooks_->shared(root).find_host(name);
}

std::optional<DraftKey> ComposerPane::draft_key(Velmoran& root) const {
  Pane& pane = hooks_->pane(root);
  if (const ThreadPane* p = open_in(pane)) return DraftKey(p->host, p->thread_id);
  if (std::holds_alternative<pane::NewThread>(pane)) return DraftKey();
  return std::nullopt;
}

void ComposerPane::send(Velmoran& root, bool queued, ui::Window* window, RootCx& cx) {
  if (submit_) return submit_(queued);
  sends_.send_from_composer(root, queued, window, cx);
}

void ComposerPane::clear_after_send(Velmoran& root, ui::Window* window, RootCx& cx) {
  attachments_.clear();
  (void)cx.app().update(*input_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    (void)t.take_text(window, c);
  });
  if (auto key = draft_key(root)) {
    (void)hooks_->shared(root).cache->with(
        [&](services::DesktopCache& c) { return c.clear_draft(key->first, key->second); });
  }
}

void ComposerPane::add_attachment(Attachment attachment, RootCx& cx) {
  attachments_.push_back(std::move(attachment));
  cx.notify();
}

std::vector<const Attachment*> ComposerPane::composer_images(ui::App& app) const {
  std::vector<const Attachment*> out;
  if (!input_) return out;
  const auto numbers = input::image_chip_numbers(app.read(*input_).text());
  for (const auto& a : attachments_) {
    if (std::ranges::find(numbers, a.number) != numbers.end()) out.push_back(&a);
  }
  return out;
}

void ComposerPane::remove_image_attachment(Velmoran& root, std::uint32_t number, RootCx& cx) {
  std::erase_if(attachments_, [&](const Attachment& a) { return a.number == number; });
  if (input_) {
    // The chip with the blank its insertion added first, so no blank is left behind.
    const std::string chip = "[image-" + std::to_string(number) + "]";
    (void)cx.app().update(*input_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
      t.remove_text_occurrences(chip + " ", nullptr, c);
      t.remove_text_occurrences(chip, nullptr, c);
    });
  }
  save_draft(root, cx.app());
  cx.notify();
}

void ComposerPane::attach_pasted_image(Velmoran& root, const ui::ClipboardImage& pasted, RootCx& cx) {
  const auto origin = draft_key(root);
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
      .then(app->foreground(), [app, weak, origin, hooks = hooks_](Prepared prepared) {
        (void)app->update(weak, [&](Velmoran& v, RootCx& c) {
          ComposerPane& self = hooks->composer(v);
          --self.preparing_images_;
          // A pane change meanwhile: the image belonged to another draft.
          if (self.draft_key(v) != origin) return;
          if (!prepared.preview) {
            return hooks->shared(v).push_toast("The pasted image could not be read", std::nullopt, c);
          }
          std::uint32_t number = 1;
          for (const auto& a : self.attachments_) number = std::max(number, a.number + 1);
          const ui::Size size = prepared.preview->size();
          self.attachments_.push_back(Attachment{prepared.preview, size, number,
                                                 std::make_shared<const std::string>(std::move(prepared.image.bytes)),
                                                 std::move(prepared.image.mime)});
          (void)c.app().update(*self.input_, [&](input::TextInput& t, ui::Context<input::TextInput>& tc) {
            t.insert("[image-" + std::to_string(number) + "] ", nullptr, tc);
          });
          c.notify();
        });
      })
      .detach();
}

void ComposerPane::choose_model(Velmoran& root, std::string model, ui::Window* window, RootCx& cx) {
  models_.choose_model(std::move(model), pane_host(root));
  if (std::holds_alternative<pane::NewThread>(hooks_->pane(root))) models_.persist_last(*hooks_->shared(root).cache);
  after_choice(*this, hooks_->shared(root), window, cx);
}

void ComposerPane::choose_effort(Velmoran& root, std::string effort, ui::Window* window, RootCx& cx) {
  models_.choose_effort(std::move(effort));
  if (std::holds_alternative<pane::NewThread>(hooks_->pane(root))) models_.persist_last(*hooks_->shared(root).cache);
  after_choice(*this, hooks_->shared(root), window, cx);
}

void ComposerPane::apply_preset(Velmoran& root, Preset preset, ui::Window* window, RootCx& cx) {
  models_.apply_preset(std::move(preset), pane_host(root));
  if (std::holds_alternative<pane::NewThread>(hooks_->pane(root))) models_.persist_last(*hooks_->shared(root).cache);
  after_choice(*this, hooks_->shared(root), window, cx);
}

void ComposerPane::choose_base(Velmoran& root, std::optional<std::string> base, ui::Window* window, RootCx& cx) {
  SharedState& shared = hooks_->shared(root);
  if (const ThreadPane* p = open_pane(root)) {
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
    set_isolate(root, true, window, cx);
  }
  after_choice(*this, shared, window, cx);
}

void ComposerPane::request_remove_workspace(Velmoran& root, bool detach, RootCx& cx) {
  SharedState& shared = hooks_->shared(root);
  if (const ThreadPane* p = open_pane(root)) {
    if (auto offline = offline_refusal(p->host, shared.find_host(p->host))) {
      shared.close_menu(cx);
      return shared.push_toast(*offline, std::nullopt, cx);
    }
    shared.send_to_host(p->host, protocol::request::RemoveWorkspace{shared.next_request_id(), p->thread_id, detach});
  }
  shared.close_menu(cx);
}

void ComposerPane::set_up_proxy(Velmoran& root, ui::Window& window, RootCx& cx) {
  hooks_->set_up_proxy(root, pane_host(root), window, cx);
}

void ComposerPane::open_new_thread(Velmoran& root, std::optional<ThreadTarget> target, ui::Window* window,
                                   RootCx& cx) {
  SharedState& shared = hooks_->shared(root);
  const auto listed = [&](const ThreadTarget& t) {
    const HostEntry* h = shared.find_host(t.host);
    return h && find_project(*h, t.project);
  };
  if (target && listed(*target)) form_.write_last_target(*target, *shared.cache);
  std::optional<ThreadTarget> shown = form_.read_last_target(*shared.cache);
  if (shown && !listed(*shown)) shown.reset();
  models_.restore_last(*shared.cache);
  hooks_->set_pane(root, pane::NewThread{shown}, cx);
  shared.close_menu(cx);
  if (shown) {
    const HostEntry* h = shared.find_host(shown->host);
    shared.refresh_directory_status(shown->host, find_project(*h, shown->project)->path);
  }
  focus(window);
  cx.notify();
}

void ComposerPane::set_new_thread_target(Velmoran& root, ThreadTarget target, ui::Window* window, RootCx& cx) {
  SharedState& shared = hooks_->shared(root);
  form_.write_last_target(target, *shared.cache);
  if (auto* form = std::get_if<pane::NewThread>(&hooks_->pane(root))) form->target = target;
  models_.fit_to(pane_host(root));
  shared.close_menu(cx);
  if (const HostEntry* h = shared.find_host(target.host)) {
    if (const protocol::Project* project = find_project(*h, target.project)) {
      shared.refresh_directory_status(target.host, project->path);
    }
  }
  focus(window);
  cx.notify();
}

void ComposerPane::set_isolate(Velmoran& root, bool on, ui::Window* window, RootCx& cx) {
  form_.set_isolate(on, *hooks_->shared(root).cache);
  focus(window);
  cx.notify();
}

std::optional<DraftKey> ComposerPane::leave_pane(Velmoran& root, ui::App& app) {
  auto before = draft_key(root);
  save_draft(root, app);
  return before;
}

void ComposerPane::enter_pane(Velmoran& root, const std::optional<DraftKey>& before, RootCx& cx) {
  if (draft_key(root) != before) restore_draft(root, nullptr, cx);
  models_.fit_to(pane_host(root));
}

ComposerMessage message_for_composer(services::SharedCache& cache, const row::UserMessage& user) {
  // The message as typed: its body, and its images under their own numbers.
  const ImageReferences refs = split_image_references(user.text);
  const std::vector<std::uint32_t> numbers = refs.numbers.empty() ? inline_image_numbers(refs.body) : refs.numbers;
  ComposerMessage out{std::string(refs.body), {}};
  // The i-th number names the i-th image; what has no partner is left out.
  for (std::size_t i = 0; i < std::min(user.blob_ids.size(), numbers.size()); ++i) {
    auto blob = cache.with([&](services::DesktopCache& c) { return c.read_blob(user.blob_ids[i]); });
    if (!blob || !*blob) continue;
    auto decoded = ui::decode_image((*blob)->bytes, (*blob)->mime, 512);
    if (!decoded) continue;
    const std::uint32_t number = numbers[i];
    out.images.push_back(Attachment{*decoded, (*decoded)->size(), number,
                                    std::make_shared<const std::string>(std::move((*blob)->bytes)), (*blob)->mime});
    // Only images the text points at are sent: one it no longer names gets
    // its chip back, once.
    const std::string chip = "[image-" + std::to_string(number) + "]";
    if (out.text.find(chip) == std::string::npos) out.text += (out.text.empty() ? "" : " ") + chip;
  }
  return out;
}

void ComposerPane::start_message_edit(Velmoran& root, std::size_t row, ui::Window* window, RootCx& cx) {
  SharedState& shared = hooks_->shared(root);
  ThreadPane* p = open_pane(root);
  if (!p) return;
  const HostEntry* h = shared.find_host(p->host);
  if (const auto* summary = h ? h->threads.find(p->thread_id) : nullptr; summary && summary->running_since) {
    return shared.push_toast("The thread is running; stop it first", std::nullopt, cx);
  }
  if (p->pending_edit || row >= p->transcript.rows.size() || row >= p->transcript.row_entry_ids.size()) return;
  const auto* user = std::get_if<row::UserMessage>(&p->transcript.rows[row]);
  if (!user) return;
  const std::string entry_id(p->transcript.row_entry_ids[row]);
  // An answer to the agent's questions shows as a message but is none to edit.
  const auto entry = std::ranges::find(p->entries, entry_id, &protocol::Entry::id);
  if (entry == p->entries.end() || !std::holds_alternative<protocol::Body::User>(entry->body)) return;
  ComposerMessage message = message_for_composer(*shared.cache, *user);
  const std::string& message_text = message.text;
  if (!p->editing) {
    p->editing = EditingMessage{entry_id, cx.app().read(*input_).input_state(), attachments_};
  } else {
    p->editing->entry_id = entry_id;
  }
  attachments_ = std::move(message.images);
  p->transcript_list->remeasure();
  shared.close_menu(cx);
  (void)cx.app().update(*input_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.restore_input_state({message_text, {message_text.size(), message_text.size()}, false}, window, c);
  });
  focus(window);
  cx.notify();
}

bool ComposerPane::cancel_edit(Velmoran& root, ui::Window* window, RootCx& cx) {
  ThreadPane* p = open_pane(root);
  if (!p || !p->editing) return false;
  EditingMessage editing = std::move(*p->editing);
  p->editing.reset();
  p->transcript_list->remeasure();
  attachments_ = std::move(editing.attachments);
  (void)cx.app().update(*input_, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.restore_input_state(std::move(editing.composer), window, c);
  });
  cx.notify();
  return true;
}

void ComposerPane::on_unqueued(Velmoran& root, const std::string& host, Msg::Unqueued& message, RootCx& cx) {
  std::vector<Attachment> images;
  std::uint32_t previous = 0;
  for (auto& record : message.images) {
    auto bytes = text::base64_decode(record.data);
    if (!bytes) continue;
    const std::uint32_t n = record.n.value_or(previous + 1);
    previous = n;
    auto decoded = ui::decode_image(*bytes, record.mime_type);
    if (!decoded) continue;
    images.push_back(Attachment{*decoded, (*decoded)->size(), n,
                                std::make_shared<const std::string>(std::move(*bytes)), record.mime_type});
  }
  append_to_draft(root, host, message.thread_id, message.text, std::move(images), cx);
}

void ComposerPane::on_vcs_status(Velmoran& root, const std::string& host, Msg::VcsStatus& status, RootCx& cx) {
  if (hooks_->shared(root).on_vcs_status(host, status)) hooks_->refresh_islands(root, cx);
}

}  // namespace velmoran::desktop::composer
