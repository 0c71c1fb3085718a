#pragma once

// The composer's model, under the open thread and on the new-thread form:
// its input and images, the drafts it keeps per thread, the sends it makes
// (prompts, edits of a sent message, new threads) and their return to the
// draft when a host refuses them or drops first, with the model picker and
// the new-thread form it owns. It works over the shared state and the main
// pane it is made with; what reaches past them it asks for with a
// ComposerAsk, which the root routes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/shell/attachments.hpp"
#include "protocol/request_records.hpp"
#include "desktop/composer/composer_cx.hpp"
#include "desktop/composer/composer_sends.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/composer/model_picker.hpp"
#include "desktop/composer/new_thread_form.hpp"
#include "desktop/shell/thread_pane.hpp"
#include "desktop/input/text_input.hpp"
#include "desktop/widgets/menu.hpp"
#include "ui/app.hpp"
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
// An image a host hands back (a queued message taken back): its number is
// its own `n`, else one past `previous`, the number the list's image before
// it was given, which it updates. None when its data or picture is unreadable.
std::optional<shell::Attachment> attachment_from_record(const protocol::ImageAttachment& record, std::uint32_t& previous);

// What the composer asks of the root.
namespace ask {
// The main pane and the side panel drawn again.
struct Redraw {};
// The new-thread form becomes the main pane, aimed at the target.
struct ShowForm {
  std::optional<thread::ThreadTarget> target;
};
// A thread just created from the form opens, its first message at its end
// (ComposerSends::created_thread_shown).
struct OpenCreated {
  std::string host, thread_id;
  ui::Window* window = nullptr;
};
// A new thread waits for its generated title, or no longer does (a retitle
// in flight still waits for its own reply).
struct Titling {
  std::string host, thread_id;
  bool waiting = false;
};
// An image of the message shown over the window.
struct Preview {
  std::shared_ptr<ui::RenderImage> image;
};
// The Proxy tab of Settings, of that host when there is one.
struct SetUpProxy {
  std::optional<std::string> host;
  ui::Window* window = nullptr;
};
// A submit of the input or the send button, queued or not: the root has
// the composer send it (ComposerSends::send_from_composer).
struct Send {
  bool queued = false;
  ui::Window* window = nullptr;
  bool refocus = false;  // the focus back in the composer after it
};
}  // namespace ask
using ComposerAsk =
    std::variant<ask::Redraw, ask::ShowForm, ask::OpenCreated, ask::Titling, ask::Preview, ask::SetUpProxy, ask::Send>;

// The buttons of a steer or follow-up still waiting for the host: they act
// on the message while it waits.
ui::Div render_queued_actions(const thread::PendingMessage& pending, ui::WeakEntity<ComposerPane> composer);

// (host, thread id) of a draft; the new-thread form's is ("", "").
using DraftKey = std::pair<std::string, std::string>;

class ComposerPane {
 public:
  // The shared state it sends through and the main pane it writes to.
  ComposerPane(shell::SharedHandle shared, thread::PaneHandle pane)
      : shared_(std::move(shared)), pane_(std::move(pane)) {}
  // The inputs and what typing into them does, and the stored model,
  // presets and isolation; once, as the pane is made.
  void make_inputs(ComposerCx& cx);
  [[nodiscard]] shell::SharedState& shared() const { return *shared_; }
  [[nodiscard]] const std::optional<ui::Entity<input::TextInput>>& input() const { return input_; }
  void focus(ui::Window* window) const;
  // The keys to the composer on each window's next update, unless
  // something else took them meanwhile.
  void focus_later(ui::App& app) const;
  [[nodiscard]] bool focused(ui::Window& window) const { return focus_ && focus_->is_focused(window); }
  [[nodiscard]] const std::optional<ui::FocusHandle>& focus_handle() const { return focus_; }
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
  [[nodiscard]] const shell::HostEntry* pane_host() const;
  // Whether the pane names a host that is missing or not connected; false
  // for a pane that names none.
  [[nodiscard]] bool pane_host_offline() const;
  // The draft key of the main pane: none for panes without a composer.
  [[nodiscard]] std::optional<DraftKey> draft_key() const;

  // The input's submits and the send button, asked of the root as
  // ask::Send, which then has the composer send it.
  void send(ask::Send send, ComposerCx& cx);
  void send_now(const ask::Send& send, ComposerCx& cx);

  void add_attachment(shell::Attachment attachment, ComposerCx& cx);
  // A pasted image becomes the next attachment, its chip typed at the caret.
  void attach_pasted_image(const ui::ClipboardImage& pasted, ComposerCx& cx);
  // The attachments whose chip is still in the composer's text.
  [[nodiscard]] std::vector<const shell::Attachment*> composer_images(ui::App& app) const;
  void remove_image_attachment(std::uint32_t number, ui::Window* window, ComposerCx& cx);

  // The pickers' choices, each closing its menu with the focus back here.
  void choose_model(std::string model, ui::Window* window, ComposerCx& cx);
  void choose_effort(std::string effort, ui::Window* window, ComposerCx& cx);
  void choose_preset(Preset preset, ui::Window* window, ComposerCx& cx);
  // The base picker's choice: the open thread moves into a new workspace;
  // on the new-thread form the new thread's workspace starts there.
  void choose_base(std::optional<std::string> base, ui::Window* window, ComposerCx& cx);
  void request_remove_workspace(bool detach, ComposerCx& cx);
  // The Proxy tab of Settings for the pane's host, which has no models.
  void set_up_proxy(ui::Window& window, ComposerCx& cx);

  // The new-thread form, aimed at the target when its host lists the
  // project, else at the remembered one.
  void open_new_thread_pane(std::optional<thread::ThreadTarget> target, ui::Window* window, ComposerCx& cx);
  void set_new_thread_target(thread::ThreadTarget target, ui::Window* window, ComposerCx& cx);
  void set_isolate(bool on, ui::Window* window, ComposerCx& cx);

  // The main pane changes: the draft of the pane that goes is saved (its
  // key given back), the next one's restored when it has another key; the
  // same thread opened again only ends an edit under way.
  std::optional<DraftKey> leave_pane(thread::Pane& next, ComposerCx& cx);
  void enter_pane(const std::optional<DraftKey>& before, ComposerCx& cx);

  // Puts a sent user message of the open thread into the composer to edit.
  void begin_edit_from_entry(std::size_t row, ui::Window* window, ComposerCx& cx);
  // Ends an edit, the composer's content from before it back; whether one was open.
  bool cancel_edit(ui::Window* window, ComposerCx& cx);
  // The workspace chip's menu with its search field, or closes it when open:
  // the field starts empty and focused; a thread shown (host, id) has its
  // workspace status asked afresh.
  void open_search_menu(const std::optional<std::pair<std::string, std::string>>& shown, ui::Window& window,
                        ComposerCx& cx);

  // Drafts, kept per (host, thread id) in desktop.db.
  void save_draft(ui::App& app);
  void restore_draft(ui::Window* window, ComposerCx& cx);
  // The draft's text, selection and images into the composer.
  void show_draft(const services::Draft& draft, ui::Window* window, ComposerCx& cx);
  // Merges a message that came back into the key's stored draft.
  void append_to_draft(const std::string& host, const std::string& thread_id, std::string_view text,
                       std::vector<shell::Attachment> images, ComposerCx& cx);

  // The host messages it takes (ComposerRoute): a queued message taken
  // back, and a checkout's status its chips show.
  void on_unqueued(const std::string& host, shell::Msg::Unqueued& message, ComposerCx& cx);
  void on_vcs_status(const std::string& host, shell::Msg::VcsStatus& status, ComposerCx& cx);

  // The composer, or the banner of a sent message being edited above it.
  ui::AnyElement render(ui::Window& window, ComposerCx& cx);
  // The composer's parts that the edited message's row shows.
  thread::EditorControls editor_controls(ComposerCx& cx);
  // The new-thread form with this composer under its chips, its target
  // menu offering the groups.
  ui::AnyElement render_new_thread_form(const shell::ProjectGroups& groups, ui::Window& window, ComposerCx& cx);

 private:
  // A model, effort or preset chosen: remembered on the new-thread form, the menu closed, the focus back here.
  void after_model_choice(ui::Window* window, ComposerCx& cx);
  // The outgoing half works on the composer's input, images and handles.
  friend class ComposerSends;
  // The open thread of the main pane; none on other panes.
  thread::ThreadPane* open_pane() const;
  void clear_composer_after_send(ui::Window* window, ComposerCx& cx);
  ui::AnyElement render_base_picker(protocol::Vcs vcs, ComposerCx& cx);
  // The model and effort chips, each with its menu while open.
  void render_model_effort_chips(ui::Div& chips, const shell::HostEntry* host, ComposerCx& cx);
  // The images the text names; none when it names none.
  std::optional<ui::Div> render_images(ComposerCx& cx);
  // Whether a message may be sent to the pane's host now: it is connected
  // and nothing blocks the thread, the text is not blank and a model is chosen.
  bool can_send(const shell::HostEntry* host, const std::optional<std::string>& blocked, ui::App& app) const;

  shell::SharedHandle shared_;
  thread::PaneHandle pane_;
  std::optional<ui::Entity<input::TextInput>> input_, base_filter_;
  std::optional<ui::FocusHandle> focus_, base_filter_focus_;
  std::vector<ui::Subscription> subscriptions_;
  ModelPicker models_;
  NewThreadForm form_;
  std::vector<shell::Attachment> attachments_;
  ComposerSends sends_;
  std::uint32_t preparing_images_ = 0;
  std::shared_ptr<std::optional<float>> top_ = std::make_shared<std::optional<float>>();
};

// Handlers that run in the composer's own update: f(ComposerPane&,
// ui::Window&, ComposerCx&) on a click, and on a menu row's pick.
template <class F>
ui::ClickHandler on_composer(ui::WeakEntity<ComposerPane> self, F f) {
  return [self = std::move(self), f = std::move(f)](const ui::MouseUp&, ui::Window& w, ui::App& app) {
    (void)app.update(self, [&](ComposerPane& c, ComposerCx& cx) { f(c, w, cx); });
  };
}
template <class F>
widgets::PickAction pick_on_composer(ui::WeakEntity<ComposerPane> self, F f) {
  return [self = std::move(self), f = std::move(f)](ui::Window& w, ui::App& app) {
    (void)app.update(self, [&](ComposerPane& c, ComposerCx& cx) { f(c, w, cx); });
  };
}

}  // namespace velmoran::desktop::composer
