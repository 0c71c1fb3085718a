#pragma once

// The composer's model, under the open thread and on the new-thread form:
// its input and images, the drafts it keeps per thread, the sends it makes
// (prompts, edits of a sent message, new threads) and their return to the
// draft when a host refuses them or drops first, with the model picker and
// the new-thread form it owns. It works over the shared state and the main
// pane; what reaches past them goes through the hooks the root fills once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/shell/attachments.hpp"
#include "desktop/composer/composer_hooks.hpp"
#include "desktop/composer/composer_sends.hpp"
#include "desktop/shell/host_routes.hpp"
#include "desktop/composer/model_picker.hpp"
#include "desktop/composer/new_thread_form.hpp"
#include "desktop/thread/thread_pane.hpp"
#include "desktop/input/text_input.hpp"
#include "ui/clipboard.hpp"
#include "ui/div.hpp"
#include "ui/element.hpp"
#include "ui/focus.hpp"
#include "ui/image.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::composer {

// A message as the composer takes it: its body and its numbered images.
struct ComposerMessage {
  std::string text;
  std::vector<shell::Attachment> images;
};
// A sent user message as typed, its images read back from the cache.
ComposerMessage message_for_composer(services::SharedCache& cache, const thread::row::UserMessage& user);

// The buttons of a steer or follow-up still waiting for the host: they act
// on the message while it waits.
ui::Div render_queued_actions(const thread::PendingMessage& pending, ui::WeakEntity<app::Velmoran> root,
                              const SharedComposerHooks& hooks);

// (host, thread id) of a draft; the new-thread form's is ("", "").
using DraftKey = std::pair<std::string, std::string>;

class ComposerPane {
 public:
  // The inputs and what typing into them does, and the stored model,
  // presets and isolation; once, as the root is made.
  void make_inputs(SharedComposerHooks hooks, services::SharedCache& cache, shell::RootCx& cx);
  [[nodiscard]] const std::optional<ui::Entity<input::TextInput>>& input() const { return input_; }
  void focus(ui::Window* window);
  [[nodiscard]] bool focused(ui::Window& window) const { return focus_ && focus_->is_focused(window); }
  [[nodiscard]] const std::optional<ui::FocusHandle>& focus_handle() const { return focus_; }
  // Where the composer's submits go (queued or not) in place of a send; a
  // test of the composer's controls alone fills it.
  void set_submit(std::function<void(bool queued)> submit) { submit_ = std::move(submit); }
  [[nodiscard]] ModelPicker& models() { return models_; }
  [[nodiscard]] const ModelPicker& models() const { return models_; }
  [[nodiscard]] NewThreadForm& form() { return form_; }
  [[nodiscard]] const NewThreadForm& form() const { return form_; }
  [[nodiscard]] const std::vector<shell::Attachment>& attachments() const { return attachments_; }
  [[nodiscard]] ComposerSends& sends() { return sends_; }
  [[nodiscard]] const ComposerSends& sends() const { return sends_; }
  [[nodiscard]] std::uint32_t preparing_images() const { return preparing_images_; }
  // The composer box's top edge in the window as last painted; none before that.
  [[nodiscard]] std::optional<float> top() const { return *top_; }

  // The host of the pane the composer writes to.
  [[nodiscard]] const shell::HostEntry* pane_host(app::Velmoran& root) const;
  // The draft key of the main pane: none for panes without a composer.
  [[nodiscard]] std::optional<DraftKey> draft_key(app::Velmoran& root) const;

  // The input's submits and the send button: a send, unless the seam is filled.
  void send(app::Velmoran& root, bool queued, ui::Window* window, shell::RootCx& cx);

  void add_attachment(shell::Attachment attachment, shell::RootCx& cx);
  // A pasted image becomes the next attachment, its chip typed at the caret.
  void attach_pasted_image(app::Velmoran& root, const ui::ClipboardImage& pasted, shell::RootCx& cx);
  // The attachments whose chip is still in the composer's text.
  [[nodiscard]] std::vector<const shell::Attachment*> composer_images(ui::App& app) const;
  void remove_image_attachment(app::Velmoran& root, std::uint32_t number, shell::RootCx& cx);

  // The pickers' choices, each closing its menu with the focus back here.
  void choose_model(app::Velmoran& root, std::string model, ui::Window* window, shell::RootCx& cx);
  void choose_effort(app::Velmoran& root, std::string effort, ui::Window* window, shell::RootCx& cx);
  void apply_preset(app::Velmoran& root, Preset preset, ui::Window* window, shell::RootCx& cx);
  // The base picker's choice: the open thread moves into a new workspace;
  // on the new-thread form the new thread's workspace starts there.
  void choose_base(app::Velmoran& root, std::optional<std::string> base, ui::Window* window, shell::RootCx& cx);
  void request_remove_workspace(app::Velmoran& root, bool detach, shell::RootCx& cx);
  // The Proxy tab of Settings for the pane's host, which has no models.
  void set_up_proxy(app::Velmoran& root, ui::Window& window, shell::RootCx& cx);

  // The new-thread form, aimed at the target when its host lists the
  // project, else at the remembered one.
  void open_new_thread(app::Velmoran& root, std::optional<thread::ThreadTarget> target, ui::Window* window, shell::RootCx& cx);
  void set_new_thread_target(app::Velmoran& root, thread::ThreadTarget target, ui::Window* window, shell::RootCx& cx);
  void set_isolate(app::Velmoran& root, bool on, ui::Window* window, shell::RootCx& cx);

  // The main pane changes: the draft of the pane that goes is saved (its
  // key given back), the next one's restored when it has another key.
  std::optional<DraftKey> leave_pane(app::Velmoran& root, ui::App& app);
  void enter_pane(app::Velmoran& root, const std::optional<DraftKey>& before, shell::RootCx& cx);

  // Puts a sent user message of the open thread into the composer to edit.
  void start_message_edit(app::Velmoran& root, std::size_t row, ui::Window* window, shell::RootCx& cx);
  // Ends an edit, the composer's content from before it back; whether one was open.
  bool cancel_edit(app::Velmoran& root, ui::Window* window, shell::RootCx& cx);

  // Drafts, kept per (host, thread id) in desktop.db.
  void save_draft(app::Velmoran& root, ui::App& app);
  void restore_draft(app::Velmoran& root, ui::Window* window, shell::RootCx& cx);
  // Merges a message that came back into the key's stored draft.
  void append_to_draft(app::Velmoran& root, const std::string& host, const std::string& thread_id, std::string_view text,
                       std::vector<shell::Attachment> images, shell::RootCx& cx);

  // The host messages it takes (ComposerRoute): a queued message taken
  // back, and a checkout's status its chips show.
  void on_unqueued(app::Velmoran& root, const std::string& host, shell::Msg::Unqueued& message, shell::RootCx& cx);
  void on_vcs_status(app::Velmoran& root, const std::string& host, shell::Msg::VcsStatus& status, shell::RootCx& cx);

  // The composer, or the banner of a sent message being edited above it.
  ui::AnyElement render(app::Velmoran& root, ui::Window& window, shell::RootCx& cx);
  // The new-thread form with this composer under its chips.
  ui::AnyElement render_new_thread_form(app::Velmoran& root, ui::Window& window, shell::RootCx& cx);

 private:
  // The outgoing half works on the composer's input, images and hooks.
  friend class ComposerSends;
  // The open thread of the main pane; none on other panes.
  thread::ThreadPane* open_pane(app::Velmoran& root) const;
  void clear_after_send(app::Velmoran& root, ui::Window* window, shell::RootCx& cx);
  ui::AnyElement render_base_picker(app::Velmoran& root, protocol::Vcs vcs, shell::RootCx& cx);

  SharedComposerHooks hooks_;
  std::optional<ui::Entity<input::TextInput>> input_, base_filter_;
  std::optional<ui::FocusHandle> focus_, base_filter_focus_;
  std::vector<ui::Subscription> subscriptions_;
  std::function<void(bool queued)> submit_;
  ModelPicker models_;
  NewThreadForm form_;
  std::vector<shell::Attachment> attachments_;
  ComposerSends sends_;
  std::uint32_t preparing_images_ = 0;
  std::shared_ptr<std::optional<float>> top_ = std::make_shared<std::optional<float>>();
};

}  // namespace velmoran::desktop::composer
