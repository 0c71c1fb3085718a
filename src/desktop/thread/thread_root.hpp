#pragma once

// The open thread's steps that span the main pane and the other families:
// a thread opened from the cache, a run picked for the step log, the asks
// answered, forks, links and the preview, the host messages of the open
// thread, and the hooks its model's controls call. An entity of its own:
// it reads the main pane the root sets, works on the open thread's model
// and the side panel, reads the composer through the small handles the
// root hands in, and asks the root for the rest (ThreadAsk).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/input/select.hpp"
#include "desktop/input/text_input.hpp"
#include "desktop/shell/host_routes.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/thread/open_thread.hpp"
#include "desktop/thread/side_panel.hpp"
#include "ui/app.hpp"
#include "ui/element.hpp"
#include "ui/div.hpp"
#include "ui/focus.hpp"
#include "ui/image.hpp"

namespace velmoran::desktop::thread {

// What the steps ask of the root and the other panes.
namespace thread_ask {
// A thread opened as the main pane, scrolled to the entry when one is named.
struct Open {
  std::string host, thread_id;
  std::optional<std::string> entry_id;
};
struct Delete {
  std::string host, thread_id;
};
// The main pane and the side panel drawn again.
struct Redraw {};
// The composer: a sent message edited, the edit cancelled (the composer
// focused when it was) or sent, a queued message taken back, its text kept
// as the open thread's draft.
struct EditMessage {
  std::size_t row = 0;
  ui::Window* window = nullptr;
};
struct CancelEdit {
  ui::Window* window = nullptr;
};
struct SendEdit {
  ui::Window* window = nullptr;
};
struct RemoveQueued {
  PendingMessage pending;
};
struct SaveDraft {};
// The side panel shown (its log section too) or hidden for the thread, or toggled by the header.
struct ShowPanel {
  bool open = false;
};
struct TogglePanel {
  ui::Window* window = nullptr;
};
// The lists: a thread snoozed or archived from the header.
struct Snooze {
  std::string host, thread_id;
  bool snoozed = false;
};
struct Archive {
  std::string host, thread_id;
  bool archive = false;
};
}  // namespace thread_ask
using ThreadAsk = std::variant<thread_ask::Open, thread_ask::Delete, thread_ask::Redraw, thread_ask::EditMessage,
                               thread_ask::CancelEdit, thread_ask::SendEdit, thread_ask::RemoveQueued,
                               thread_ask::SaveDraft, thread_ask::ShowPanel, thread_ask::TogglePanel,
                               thread_ask::Snooze, thread_ask::Archive>;

// What the steps read of the panes around them, handed in once by the root.
struct ThreadReach {
  std::shared_ptr<shell::SharedState> shared;
  // The main pane, which only the root sets; the open thread's pane is in it.
  PaneHandle pane;
  ui::Entity<OpenThread> thread;
  ui::WeakEntity<SidePanel> side_panel;
  // The rows the selection spans.
  input::SharedSelection selection;
  // The composer: its focus and input, the model and effort it runs with,
  // a sent message as it takes it, and the buttons of a message still
  // waiting for the host.
  std::optional<ui::FocusHandle> composer_focus;
  std::optional<ui::Entity<input::TextInput>> composer_input;
  std::function<std::pair<std::optional<std::string>, std::optional<std::string>>(ui::App&)> composer_model;
  // What the row of a sent message being edited shows of the composer.
  std::function<EditorControls(ui::App&)> editor_controls;
  OpenThread::TypedMessage typed;
  std::function<ui::Div(const PendingMessage& pending)> queued_actions;
  // The lists' archive dialog of the header's thread while it is the open menu.
  std::function<std::optional<ui::AnyElement>(const std::string& host, const protocol::ThreadSummary&)>
      archive_dialog;
};

class ThreadRoot;
using ThreadCx = ui::Context<ThreadRoot>;

class ThreadRoot {
 public:
  explicit ThreadRoot(ThreadReach reach) : reach_(std::move(reach)) {}

  // The open thread's pane in the main pane; none while it shows anything else.
  static ThreadPane* pane(const Pane& main);

  // The hooks the thread's models call; once, as the root makes it.
  void make_hooks(ThreadCx& cx);

  // Opening a thread, around the root setting it as the main pane: its
  // pane built from the cache (with the model to follow), then, once it
  // shows, its run, seen mark, images and stream (asked of the host unless
  // its creation still waits for the host's reply, which asks it then).
  struct Opening {
    std::unique_ptr<ThreadPane> pane;
    std::optional<std::string> model, effort;
  };
  Opening make_pane(const std::string& host, const std::string& thread_id, ui::App& app) const;
  void opened(const std::string& host, const std::string& thread_id, bool ask_host, ThreadCx& cx);
  // The open pane scrolled to the entry, now or once its rows arrive.
  void scroll_to_entry(const std::string& host, const std::string& thread_id, const std::string& entry_id,
                       ThreadCx& cx);
  // A thread shown while it waits for the user is marked seen, once per change of it.
  static void queue_seen_mark(shell::SharedState& shared, const std::string& host, const std::string& thread_id);
  // Forks the open thread at the row (OpenThread::fork_from_entry); the fork opens once its host has made it.
  void fork_from_entry(std::size_t row, ThreadCx& cx);
  // A clicked "velmoran://" link: an image to preview or a thread to open, else a toast that says why not.
  void open_app_link(std::string_view link, ThreadCx& cx);
  // A link's menu, when the link resolves against the open thread's folder.
  void open_link_menu(const std::string& link, ui::Point at, ThreadCx& cx) const;
  // The image the full-window preview shows; none closes it.
  void set_preview(std::shared_ptr<ui::RenderImage> image, ThreadCx& cx);

  // A run row's click: selects it for the step log and shows the panel, or
  // clears the selection and hides the panel when it is the selected one.
  void toggle_log_item(std::size_t row, ui::Window* window, ThreadCx& cx);
  void select_run(std::size_t index, ThreadCx& cx);
  // The run still receiving steps: the open last run row and the live
  // items, or one made up of the live items alone (index kLiveRun).
  [[nodiscard]] std::optional<RunView> live_run(ui::App& app) const;
  // The run the step log shows: the live run when it holds the selected
  // index, else the selected run row.
  [[nodiscard]] std::optional<RunView> selected_run(ui::App& app) const;

  // The ask panel's steps that reach the focus, the host and the regions.
  void sync_asks(ThreadCx& cx);
  void show_ask_question(const std::string& ask, std::size_t question, ui::Window* window, ThreadCx& cx);
  void answer_from_panel(const std::string& ask, ui::Window* window, ThreadCx& cx);
  void submit_ask(const std::string& ask, bool submit, ui::Window* window, ThreadCx& cx);

  // The open thread's host messages (ThreadRoute); a screen event is the
  // side panel's. The thread and entry replies say whether the message
  // edited is no longer among the transcript's rows.
  [[nodiscard]] std::optional<CarriedDraft> take_carried(const std::string& host, std::uint64_t reply_to, ThreadCx& cx);
  [[nodiscard]] bool on(const std::string& host, shell::Msg::Title& m, ThreadCx& cx);
  [[nodiscard]] bool on(const std::string& host, shell::Msg::Thread& m, ThreadCx& cx);
  [[nodiscard]] bool on(const std::string& host, shell::Msg::Entry& m, ThreadCx& cx);
  // True when the root view must redraw: a titled event ended a wait for a title.
  bool on(const std::string& host, shell::Msg::Event& m, ThreadCx& cx);

  // The views: the pane with the root's parts (the header drawn here while
  // the side panel does not show it), the header, one transcript row (the
  // row count is the tail row), the step log of the selected run.
  ui::AnyElement render_pane(ThreadPaneParts parts, ThreadCx& cx) const;
  std::optional<ui::AnyElement> render_header(bool panel_visible, ui::App& app) const;
  ui::AnyElement render_row(std::size_t index, ThreadCx& cx);
  ui::AnyElement render_step_log(ui::App& app) const;

 private:
  // The open thread's pane of the main pane.
  [[nodiscard]] ThreadPane* open_pane() const { return pane(*reach_.pane); }
  [[nodiscard]] LiveRunInputs live_inputs(const ThreadPane& p, ui::App& app) const;
  // The run the step log opens on as the panel shows: none while it or its
  // log is closed.
  [[nodiscard]] std::optional<std::size_t> default_log_item(ui::App& app) const;
  void focus_composer(ui::Window* window) const {
    if (window && reach_.composer_focus) reach_.composer_focus->focus(*window);
  }
  // f(OpenThread&) in an update of the open thread's model.
  template <class F>
  decltype(auto) with_thread(ui::App& app, F f) const {
    return app.update(reach_.thread, [&](OpenThread& t, ui::Context<OpenThread>&) { return f(t); });
  }
  [[nodiscard]] const OpenThread& read_thread(ui::App& app) const { return app.read(reach_.thread); }

  ThreadReach reach_;
};

}  // namespace velmoran::desktop::thread
