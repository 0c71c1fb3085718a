#pragma once

// The open thread's transcript side, as a model of its own: the thread kept
// current by its host's stream (the full reply merged with what arrived
// meanwhile, entries folded into rows, the running turn's live events), the
// views kept per thread id, the images and visuals its rows show, the image
// preview, the ask panel, the titles asked for and the drafts forks carry. An
// entity of its own in the root's parts; the main pane's ThreadPane and the
// shared state are handed in with each step.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/markdown/message_markdown.hpp"
#include "desktop/thread/asks.hpp"
#include "desktop/shell/attachments.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/shell/thread_pane.hpp"
#include "desktop/thread/thread_titles.hpp"
#include "desktop/thread/transcript_images.hpp"
#include "desktop/thread/visuals.hpp"
#include "desktop/input/select.hpp"
#include "ui/element.hpp"
#include "ui/image.hpp"
#include "ui/div.hpp"
#include "ui/list.hpp"

namespace velmoran::desktop::thread {

// The message a fork carries into the thread it makes.
struct CarriedDraft {
  std::string host, text;
  std::vector<shell::Attachment> images;
};

// What the step log shows of one run.
inline constexpr std::size_t kLiveRun = static_cast<std::size_t>(-1);
struct RunView {
  bool open = false;
  std::vector<RunStep> steps;
  std::optional<std::string> model, effort;
  std::int64_t started_at = 0;
  bool live = false;
  std::size_t index = 0;  // its row, or kLiveRun
};

// The steers waiting to reach the running turn, as steps of the live run:
// those the host's queue lists, then those sent since, which it lists not yet.
std::vector<RunStep> queued_steers(const ThreadPane& pane);

// What the model asks of the root: a transcript row drawn, a visual
// rendered after its frame stored and shown, the thread's views drawn
// again, the transcript scrolled to a row, a step opened or closed, and
// another thread opened.
struct OpenThreadHooks {
  std::function<ui::AnyElement(std::size_t index, ui::Window&, ui::App&)> render_row;
  std::function<void(std::string source, ui::visual::Visual visual, ui::App&)> visual_rendered;
  std::function<void(ui::App&)> redraw;
  std::function<void(std::size_t row, ui::App&)> jump_to_row;
  std::function<void(std::uint64_t row, std::uint64_t step, ui::App&)> toggle_step;
  std::function<void(const std::string& host, const std::string& thread_id, ui::App&)> open_thread;
  // A row's controls: a run row picked for the step log, a sent message
  // edited, forked at or pinned, a text copied under its button's key, an
  // image previewed.
  std::function<void(std::size_t row, ui::Window&, ui::App&)> toggle_log_item;
  std::function<void(std::size_t row, ui::Window&, ui::App&)> edit_message;
  std::function<void(std::size_t row, ui::App&)> fork_from_entry;
  std::function<void(std::size_t row, ui::App&)> toggle_entry_pin;
  std::function<void(const std::string& key, const std::string& text, ui::App&)> copy;
  std::function<void(std::shared_ptr<ui::RenderImage> image, ui::App&)> preview;
  // The pane's own controls: the jump back to the transcript's end, and a
  // way out of a removed workspace asked of the thread's host; and the
  // height the floating stack over the transcript's end was laid out at.
  std::function<void(ui::App&)> jump_to_latest;
  std::function<void(float height, ui::App&)> floating_stack_measured;
  using Request = std::function<protocol::ClientMessage(std::uint64_t request_id)>;
  std::function<void(const std::string& host, const Request& request, ui::App&)> ask_host;
  // The buttons of a message still waiting for the host (the composer's),
  // and the step log's way to take a queued steer back.
  std::function<ui::Div(const PendingMessage& pending)> queued_actions;
  std::function<void(const PendingMessage& pending, ui::App&)> remove_queued;
  // The thread header's controls on the thread it shows: its fork's origin
  // opened at the entry, snoozed, pinned, archived, the delete confirmation
  // opened or closed and confirmed, a press outside it, the side panel shown
  // or hidden.
  struct Header {
    std::function<void(const std::string& host, const std::string& thread_id, const std::string& entry_id, ui::App&)>
        open_at_entry;
    std::function<void(const std::string& host, const std::string& thread_id, bool snoozed, ui::App&)> snooze;
    std::function<void(const std::string& host, const std::string& thread_id, bool pinned, ui::App&)> pin;
    std::function<void(const std::string& host, const std::string& thread_id, bool archive, ui::App&)> archive;
    std::function<void(ui::App&)> toggle_delete;
    std::function<void(const std::string& host, const std::string& thread_id, ui::App&)> delete_thread;
    std::function<void(ui::App&)> outside_press;
    std::function<void(ui::Window&, ui::App&)> toggle_panel;
  } header;
};

// The archive dialog's origin for the thread header.
inline constexpr std::uint8_t kThreadHeaderOrigin = 0;

// What the root draws into the thread header: whether the side panel shows,
// and the archive dialog of its thread while it is the open menu.
struct ThreadHeaderParts {
  bool panel_visible = false;
  std::function<std::optional<ui::AnyElement>(const std::string& host, const protocol::ThreadSummary&)> archive_dialog;
};

// What the root draws into the open thread's pane: its title's breadcrumbs,
// the thread header when the side panel does not show it, and the composer.
struct ThreadPaneParts {
  ui::AnyElement crumbs;
  bool panel_visible = false;
  std::optional<ui::AnyElement> header;
  ui::AnyElement composer;
};

// The running turn as the step log shows it: what the summary, the rows
// and the live items say, with the model the composer runs with.
struct LiveRunInputs {
  const protocol::ThreadSummary* summary = nullptr;
  std::optional<std::string> model, effort;
  std::int64_t now = 0;
};

class OpenThread {
 public:
  void set_hooks(OpenThreadHooks hooks) { hooks_ = std::make_shared<const OpenThreadHooks>(std::move(hooks)); }

  // A pane of the thread from the cache: its entries folded into rows, its
  // list where it was left and its view as it was kept.
  std::unique_ptr<ThreadPane> make_pane(const std::string& host, const std::string& thread_id,
                                        services::SharedCache& cache);
  // What a pane of the thread showed last: its open steps and unseen output.
  void restore_view(ThreadPane& pane) const;
  // Kept as the pane goes or its step log moves to another run.
  void remember_view(const ThreadPane& pane);

  // The stream. A get_thread for the pane when its host is connected.
  void request_open_thread(ThreadPane& pane, shell::SharedState& shared);
  // The host's full reply to the pane's request (another reply changes
  // only what it holds): what the host no longer has leaves desktop.db.
  void on_thread(ThreadPane& pane, std::uint64_t reply_to, std::vector<protocol::Entry> entries, shell::SharedState& shared);
  void append_open_thread_entry(ThreadPane& pane, protocol::Entry entry, shell::SharedState& shared);
  // A live event of the pane's turn; whether its live row changed.
  bool on_live_event(ThreadPane& pane, const protocol::Event& event, std::int64_t now);
  // The turn ended, or its host went: the live row empties.
  static void run_ended_refresh(ThreadPane& pane);
  // Scrolls to the pane's target entry once its row is there, following its branch.
  static void scroll_to_target_entry(ThreadPane& pane);
  // Follows the transcript's end again.
  static void jump_to_latest(ThreadPane& pane);
  // The floating stack's height, kept as the room below the transcript's
  // last row; false for a change too small to show (layout noise).
  static bool set_bottom_inset(ThreadPane& pane, float height);
  void toggle_step_expanded(ThreadPane& pane, std::uint64_t row, std::uint64_t step, shell::SharedState& shared);
  // The step log shows that run, where it was left on it.
  void select_run(ThreadPane& pane, std::size_t index);
  // The transcript scrolled to the row (the ruler's jump); false without a list.
  static bool jump_to_row(ThreadPane& pane, std::size_t row);
  // A frame's step of the pending jump: once its row was laid out, the
  // transcript (whose bounds are the viewport) scrolls to hold it centred.
  // Whether the jump goes on in the next frame.
  static bool settle_pending_scroll(ThreadPane& pane, std::optional<ui::Bounds> viewport);

  // The run still receiving steps: the open last run row and the live
  // items, or one made up of the live items alone (index kLiveRun).
  static std::optional<RunView> live_run(const ThreadPane& pane, const LiveRunInputs& inputs);
  // The live run when it holds the selected index, else the selected run row.
  static std::optional<RunView> selected_run(const ThreadPane& pane, const LiveRunInputs& inputs);

  // The ask panel (asks.hpp).
  [[nodiscard]] const ThreadAsks& asks() const { return asks_; }
  ThreadAsks& asks() { return asks_; }
  // The thread header: the icon controls that act on the pane's thread (thread_header.cpp).
  [[nodiscard]] ui::AnyElement render_thread_header(const ThreadPane& pane, shell::SharedState& shared,
                                                    const ThreadHeaderParts& parts) const;

  // Images rows [from, end) show that are neither cached nor asked for.
  void load_open_thread_images(const ThreadPane& pane, shell::SharedState& shared, std::size_t from = 0);
  [[nodiscard]] const TranscriptImages& images() const { return images_; }
  TranscriptImages& images() { return images_; }
  [[nodiscard]] const CachedImage* cached_image(const std::string& blob_id) const { return images_.find(blob_id); }
  // The image the full-window preview shows; none when it is closed.
  [[nodiscard]] const std::shared_ptr<ui::RenderImage>& preview() const { return preview_; }
  void set_preview(std::shared_ptr<ui::RenderImage> image) { preview_ = std::move(image); }
  // A host's connection ended: what it refused or did not answer is asked again on the next.
  void host_disconnected(const std::string& host) { images_.forget_host(host); }

  // Visual blocks. The look this frame draws in.
  void set_visual_look(VisualLook look) { visuals_.look = std::move(look); }
  // A visual block's image at full width, at most 720 px; nothing until it
  // has been rendered once, in any look.
  std::optional<ui::AnyElement> render_visual_image(const std::string& source);
  // Renders the visuals the frame asked for off the UI thread, one render
  // per source at a time, waiting up to 100 ms; whether any arrived in time.
  bool schedule_visuals(ThreadPane* open, ui::App& app);
  // A render's outcome; the open pane's rows are measured again.
  void store_visual(const std::string& source, ui::visual::Visual visual, ThreadPane* open);

  // How wide a table cell's text is drawn in the transcript, in this font at this size.
  const markdown::MeasureFn& cell_measure(ui::App& app, const std::string& family, float size);
  // The live reply's text parsed: again only once it changed, not each frame it is drawn.
  const ui::markdown::ParsedText& live_text(std::string_view text);
  // Where the live reply's blocks were laid out, while its text stays the same.
  markdown::BlockPlaces& live_places() { return live_places_; }
  // The live reply's next drawing draws every block: a copy of what is
  // selected reads the texts drawn.
  void draw_whole_live_reply() { live_places_ = {}; }

  // The composer's input drawn in place of the message it edits.
  using InlineEditor = std::function<ui::AnyElement(bool running, bool host_connected, ui::Rgba bubble)>;
  // One row of the pane's transcript; the row count is the tail row (transcript_view.cpp).
  // `live` names the model and effort the composer runs with, for a live run
  // that has no row yet.
  ui::AnyElement render_transcript_row(ThreadPane& pane, std::size_t index, shell::SharedState& shared,
                                       const input::SharedSelection& selection, const InlineEditor& editor,
                                       const LiveRunInputs& live, ui::App& app);
  // The pane: its title bar, the transcript list with its jump control and
  // ruler, and the dock with the ask panel and the composer (thread_pane_view.cpp).
  ui::AnyElement render_pane(ThreadPane& pane, const shell::SharedState& shared, ThreadPaneParts parts, ui::App& app) const;
  // The ruler over the left edge of the pane's body (ruler_view.cpp).
  [[nodiscard]] ui::AnyElement render_ruler(const ThreadPane& pane) const;
  // The step log of the selected run, one row per step, its texts as
  // markdown with `code_font` for code (step_log_view.cpp).
  [[nodiscard]] ui::AnyElement render_step_log(ThreadPane& pane, const RunView& run,
                                               const input::SharedSelection& selection, std::int64_t now,
                                               const std::string& code_font) const;
  // One tool call of the step log: its header, and input and result when open.
  [[nodiscard]] ui::AnyElement render_tool_step(const ToolCallStep& call, std::uint64_t row_index, std::size_t s,
                                                const ThreadPane& pane, std::int64_t now,
                                                input::SelectContext& sc) const;

  // A steer of the step log; while it waits in the host's queue it ends
  // with "queued" and a "remove" link shown on hover.
  [[nodiscard]] ui::AnyElement render_steer_step(std::uint64_t row_index, std::size_t s, std::string_view text,
                                                 const PendingMessage* queued,
                                                 input::SelectContext& sc) const;

  // The titles the desktop waits for (thread_titles.hpp).
  [[nodiscard]] const ThreadTitles& titles() const { return titles_; }
  ThreadTitles& titles() { return titles_; }

  // Forks: the message each fork request carries, by request id.
  [[nodiscard]] const std::map<std::uint64_t, CarriedDraft>& carried_drafts() const { return carried_drafts_; }
  // A user message as the composer takes it: its body and its numbered images.
  using TypedMessage = std::function<std::pair<std::string, std::vector<shell::Attachment>>(const row::UserMessage&)>;
  // Asks for a fork of the pane at its row: a user message forks at its
  // parent and carries itself, typed, into the new thread's draft; any
  // other row forks at its entry with nothing typed. False when the row
  // cannot be forked.
  bool fork_from_entry(const ThreadPane& pane, std::size_t row, const TypedMessage& typed, shell::SharedState& shared);
  // Pins the row's entry, or unpins it, through the outbox; false when the row has no entry.
  static bool toggle_entry_pin(ThreadPane& pane, std::size_t row, shell::SharedState& shared);
  // The draft a thread_created of that host answers, taken.
  std::optional<CarriedDraft> take_carried(const std::string& host, std::uint64_t reply_to);
  void drop_carried(std::uint64_t reply_to) { carried_drafts_.erase(reply_to); }
  void drop_carried_of(const std::string& host);

 private:
  // The list of a thread's rows, kept per thread id so its place survives a visit elsewhere.
  std::shared_ptr<ui::ListState> transcript_list(const std::string& thread_id);
  // Adds one entry and its rows; the first changed row when rows changed in place.
  static std::optional<std::size_t> add_entry_to_pane(ThreadPane& pane, protocol::Entry entry);

  std::shared_ptr<const OpenThreadHooks> hooks_ = std::make_shared<const OpenThreadHooks>();
  std::unordered_map<std::string, ThreadView> views_;
  std::unordered_map<std::string, std::shared_ptr<ui::ListState>> lists_;
  ThreadAsks asks_;
  TranscriptImages images_;
  std::shared_ptr<ui::RenderImage> preview_;
  VisualsState visuals_;
  std::set<std::string, std::less<>> visuals_rendering_;
  ThreadTitles titles_;
  std::map<std::uint64_t, CarriedDraft> carried_drafts_;
  struct CellMeasure {
    std::string family;
    float size = 0;
    markdown::MeasureFn measure;
  } cell_measure_;
  std::unique_ptr<const ui::markdown::ParsedText> live_text_;
  markdown::BlockPlaces live_places_;
};

}  // namespace velmoran::desktop::thread
