#pragma once

// The open thread's steps that span the main pane and the other families:
// a thread opened from the cache, a run picked for the step log, the asks
// answered, forks, links and the preview, the host messages of the open
// thread, and the hooks its model's controls call. What they need of the
// composer, the side panel, the lists and the root comes through
// ThreadRootHooks, which the root fills once.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/input/select.hpp"
#include "desktop/input/text_input.hpp"
#include "desktop/shell/host_routes.hpp"
#include "desktop/thread/open_thread.hpp"
#include "ui/app.hpp"
#include "ui/element.hpp"
#include "ui/image.hpp"

namespace velmoran::desktop::thread {

// What the steps need of the root and the other families, filled once by
// the root; each runs inside the root's update that called the step.
struct ThreadRootHooks {
  // The main pane; the open thread's pane is in it.
  std::function<const Pane&(const app::Velmoran&)> pane;
  std::function<void(app::Velmoran&, Pane pane, shell::RootCx&)> set_pane;
  std::function<void(app::Velmoran&, Pane pane, ui::Window*, shell::RootCx&)> show_pane;
  // The main pane stored, for the next start.
  std::function<void(app::Velmoran&)> persist_pane;
  // The main pane and the side panel drawn again.
  std::function<void(app::Velmoran&, shell::RootCx&)> refresh_islands;
  // The rows the selection spans.
  std::function<const input::SharedSelection&(const app::Velmoran&)> selection;

  // The composer: the live run's summary with its model and effort, the
  // model it follows as a thread opens, its focus and input, a sent
  // message typed into it, and the edit of a sent message.
  std::function<LiveRunInputs(const app::Velmoran&, const ThreadPane&)> live_inputs;
  std::function<void(app::Velmoran&, const std::optional<std::string>& model, const std::optional<std::string>& effort)>
      follow_model;
  std::function<void(app::Velmoran&, ui::Window*)> focus_composer;
  std::function<const std::optional<ui::Entity<input::TextInput>>&(app::Velmoran&)> composer_input;
  // The composer's text kept as the open thread's draft.
  std::function<void(app::Velmoran&)> save_draft;
  std::function<std::pair<std::string, std::vector<shell::Attachment>>(app::Velmoran&, const row::UserMessage&)> typed;
  std::function<void(app::Velmoran&, const std::string& host, const std::string& thread_id, std::string_view text,
                     std::vector<shell::Attachment> images, shell::RootCx&)>
      append_to_draft;
  std::function<void(app::Velmoran&, std::size_t row, ui::Window&, shell::RootCx&)> edit_message;
  // Whether the edit can be sent: text typed and a model chosen.
  std::function<bool(app::Velmoran&, ui::App&)> edit_ready;
  std::function<bool(app::Velmoran&, ui::Window*, shell::RootCx&)> cancel_edit;
  std::function<void(app::Velmoran&, ui::Window&, shell::RootCx&)> send_edit;
  // The buttons of a message still waiting for the host, and its removal.
  std::function<ui::Div(const PendingMessage& pending)> queued_actions;
  std::function<void(app::Velmoran&, const PendingMessage& pending, shell::RootCx&)> remove_queued;

  // The side panel: whether it shows the thread, shown (its log section
  // too) or hidden for the thread, toggled by the header, and the run its
  // log opens on while it is open.
  std::function<bool(const app::Velmoran&)> panel_visible;
  std::function<void(app::Velmoran&, bool open, shell::RootCx&)> show_panel;
  std::function<void(app::Velmoran&, ui::Window&, shell::RootCx&)> toggle_panel;
  std::function<std::optional<std::size_t>(const app::Velmoran&)> default_log_item;

  // The lists: a thread snoozed or archived from the header, its archive
  // dialog, and the pane's breadcrumbs with the side panel's place; then the
  // composer under the transcript.
  std::function<void(app::Velmoran&, const std::string& host, const std::string& thread_id, bool snoozed, shell::RootCx&)> snooze;
  std::function<void(app::Velmoran&, const std::string& host, const std::string& thread_id, bool archive, shell::RootCx&)> archive;
  std::function<std::optional<ui::AnyElement>(app::Velmoran&, const std::string& host, const protocol::ThreadSummary&)>
      archive_dialog;
  std::function<ThreadPaneParts(app::Velmoran&, const ThreadPane&, shell::RootCx&)> pane_parts;
  std::function<ui::AnyElement(app::Velmoran&, ui::Window&, shell::RootCx&)> render_composer;
};

// The root owns one; its steps are const, as all it holds is the hooks.
class ThreadRoot {
 public:
  // The open thread's pane in the main pane; none while it shows anything else.
  static ThreadPane* pane(const Pane& main);

  // The hooks, and those the thread's models call made from them; once,
  // with the open thread's model and the shared state the steps work on.
  void make_hooks(ThreadRootHooks hooks, const ui::Entity<OpenThread>& thread, shell::SharedHandle shared,
                  shell::RootCx& cx);

  // A thread becomes the main pane, built from the cache and kept current by its host's stream.
  void open(app::Velmoran& v, const std::string& host, const std::string& thread_id, shell::RootCx& cx) const;
  // A thread shown while it waits for the user is marked seen, once per change of it.
  static void queue_seen_mark(shell::SharedState& shared, const std::string& host, const std::string& thread_id);
  // Opens the thread scrolled to the entry, now or once its rows arrive.
  void open_at_entry(app::Velmoran& v, const std::string& host, const std::string& thread_id, const std::string& entry_id,
                     shell::RootCx& cx) const;
  // A deleted thread goes through the outbox, its draft with it.
  void request_delete(app::Velmoran& v, const std::string& host, const std::string& thread_id, shell::RootCx& cx) const;
  // Forks the open thread at the row (OpenThread::fork); the fork opens once its host has made it.
  void fork(app::Velmoran& v, std::size_t row, shell::RootCx& cx) const;
  // A clicked "velmoran://" link: an image to preview or a thread to open, else a toast that says why not.
  void open_app_link(app::Velmoran& v, std::string_view link, shell::RootCx& cx) const;
  // A link's menu, when the link resolves against the open thread's folder.
  void open_link_menu(app::Velmoran& v, const std::string& link, ui::Point at, shell::RootCx& cx) const;
  // The image the full-window preview shows; none closes it.
  void set_preview(std::shared_ptr<ui::RenderImage> image, shell::RootCx& cx) const;

  // A run row's click: selects it for the step log and shows the panel, or
  // clears the selection and hides the panel when it is the selected one.
  void toggle_run(app::Velmoran& v, std::size_t row, ui::Window* window, shell::RootCx& cx) const;
  void select_run(app::Velmoran& v, std::size_t index, shell::RootCx& cx) const;
  // The run still receiving steps: the open last run row and the live
  // items, or one made up of the live items alone (index kLiveRun).
  [[nodiscard]] std::optional<RunView> live_run(const app::Velmoran& v) const;
  // The run the step log shows: the live run when it holds the selected
  // index, else the selected run row.
  [[nodiscard]] std::optional<RunView> selected_run(const app::Velmoran& v) const;

  // The ask panel's steps that reach the focus, the host and the regions.
  void sync_asks(app::Velmoran& v, shell::RootCx& cx) const;
  void go_to_question(app::Velmoran& v, const std::string& ask, std::size_t question, ui::Window* window,
                      shell::RootCx& cx) const;
  void advance_ask(app::Velmoran& v, const std::string& ask, ui::Window* window, shell::RootCx& cx) const;
  void finish_ask(app::Velmoran& v, const std::string& ask, bool submit, ui::Window* window, shell::RootCx& cx) const;

  // The open thread's host messages (ThreadRoute); a screen event is the side panel's.
  void on(app::Velmoran& v, const std::string& host, shell::Msg::ThreadCreated& m, shell::RootCx& cx) const;
  [[nodiscard]] bool on(const std::string& host, shell::Msg::Title& m, shell::RootCx& cx) const;
  void on(app::Velmoran& v, const std::string& host, shell::Msg::Thread& m, shell::RootCx& cx) const;
  void on(app::Velmoran& v, const std::string& host, shell::Msg::Entry& m, shell::RootCx& cx) const;
  void on(app::Velmoran& v, const std::string& host, shell::Msg::Event& m, shell::RootCx& cx) const;
  void on(app::Velmoran& v, const std::string& host, shell::Msg::Focus& m, shell::RootCx& cx) const;

  // The views: the pane with the root's parts, its header, one transcript
  // row (the row count is the tail row), the step log of the selected run.
  ui::AnyElement render_pane(app::Velmoran& v, ui::Window& window, shell::RootCx& cx) const;
  std::optional<ui::AnyElement> render_header(app::Velmoran& v, ui::App& app) const;
  ui::AnyElement render_row(app::Velmoran& v, std::size_t index, shell::RootCx& cx) const;
  ui::AnyElement render_step_log(app::Velmoran& v, ui::App& app) const;

 private:
  // The open thread's pane of the root.
  ThreadPane* open_pane(const app::Velmoran& v) const { return pane(hooks_->pane(v)); }
  // The edit ends when its entry is no longer among the transcript's rows.
  void cancel_edit_if_gone(app::Velmoran& v, shell::RootCx& cx) const;

  // f(OpenThread&) in an update of the open thread's model.
  template <class F>
  decltype(auto) with_thread(ui::App& app, F f) const {
    return app.update(*thread_.upgrade(), [&](OpenThread& t, ui::Context<OpenThread>&) { return f(t); });
  }
  [[nodiscard]] const OpenThread& read_thread(ui::App& app) const { return app.read(*thread_.upgrade()); }

  std::shared_ptr<const ThreadRootHooks> hooks_ = std::make_shared<const ThreadRootHooks>();
  // Weak: the model's own hooks hold a copy of these steps.
  ui::WeakEntity<OpenThread> thread_;
  shell::SharedHandle shared_;
};

}  // namespace velmoran::desktop::thread
