#pragma once

// What the main pane shows, the state of the open thread, and the small
// lookups over threads the pane and the lists share. No drawing here.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "desktop/shell/attachments.hpp"
#include "desktop/shell/panels.hpp"
#include "desktop/shell/ruler.hpp"
#include "desktop/shell/screen.hpp"
#include "desktop/shell/step_log_scroll.hpp"
#include "desktop/shell/transcript.hpp"
#include "desktop/input/text_input.hpp"
#include "ui/element.hpp"
#include "ui/entity.hpp"
#include "desktop/widgets/icons.hpp"
#include "protocol/event.hpp"
#include "protocol/thread_summary.hpp"
#include "ui/list.hpp"

namespace velmoran::desktop::shell {
struct HostEntry;
}  // namespace velmoran::desktop::shell

namespace velmoran::desktop::thread {

// One block of the message being generated.
struct LiveBlock {
  enum Kind : std::uint8_t { Text, Thinking, Tool };
  Kind kind = Text;
  std::string text;                 // Text and Thinking
  std::optional<ToolCallStep> call;  // Tool
  bool cut = false;  // text past the limit was dropped
};

struct QueuedMessage {
  std::string text;
  std::optional<std::string> id;
  bool steering = false;
};

// The turn in progress as the events draw it; never stored.
struct LiveTurn {
  std::vector<LiveBlock> blocks;
  std::vector<QueuedMessage> queue;
  std::vector<std::pair<std::string, std::string>> answers;  // (ask id, text)
  std::map<std::string, std::int64_t> running_tools;          // call id -> start, ms
};

// What a streamed block shows: text and thinking up to their last line
// feed (none before the first), with "…" on a line of its own once the
// rest was cut; a tool call as it is.
std::optional<LiveBlock> complete_lines(const LiveBlock& block);

void reset_live_turn(LiveTurn& turn);
// Whether the visible live row changed and must be measured and drawn again.
bool apply_live_event(LiveTurn& turn, const protocol::Event& event, std::int64_t now);

// The get_thread request the pane waits for.
struct TranscriptRequest {
  enum State : std::uint8_t { NotAsked, AskedEmpty, AskedHolding };
  State state = NotAsked;
  std::uint64_t seq = 0;  // held up to, for AskedHolding
  std::uint64_t id = 0;
};

struct PendingScroll {
  std::size_t row = 0;
  int tries = 0;
};

// The panel state of one pending ask of the open thread.
struct AskState {
  std::string id;
  std::vector<protocol::Question> questions;
  std::vector<std::set<std::size_t>> chosen;  // per question
  // Per question: the answer input, present with allow_custom or no options.
  std::vector<std::optional<ui::Entity<input::TextInput>>> inputs;
  std::vector<ui::Subscription> subscriptions;
  std::size_t page = 0;
  bool sent = false;  // answered, dismissed or put into the composer
};

// A sent message being edited in the composer: the composer's content from
// before the edit began waits here.
struct EditingMessage {
  std::string entry_id;
  input::InputState composer;
  std::vector<shell::Attachment> attachments;
};

// What the inline editor of a sent message shows of the composer: the
// images its text names, its model and effort chips, the host-offline
// note, and whether the edit may be sent now.
struct EditorControls {
  std::optional<ui::AnyElement> images;
  ui::AnyElement chips;
  std::optional<ui::AnyElement> offline;
  bool can_send = false;
};

// The edit sent last, until the host answers it.
struct PendingEdit {
  std::string entry_id, text;
  std::vector<shell::Attachment> images;
  std::uint64_t request_id = 0;
};

// Entries by id, for the rows that each look theirs up every frame. It
// follows appends on its own and is built again when the log was replaced
// or an id no longer sits where it was seen.
class EntryIndex {
 public:
  // The first entry with this id, as a search from the front finds it.
  const protocol::Entry* find(const std::vector<protocol::Entry>& entries, std::string_view id) const;

 private:
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  void rebuild(const std::vector<protocol::Entry>& entries) const;
  mutable std::unordered_map<std::string, std::size_t, IdHash, std::equal_to<>> at_;
  mutable const protocol::Entry* base_ = nullptr;
  mutable std::size_t indexed_ = 0;
};

// The open thread; lives exactly as long as it is the main pane.
struct ThreadPane {
  std::string host, thread_id;
  std::vector<protocol::Entry> entries;  // in arrival order
  EntryIndex entry_index;               // over entries
  TranscriptModel transcript;
  LiveTurn live;
  TranscriptRequest request;
  std::optional<PendingScroll> pending_scroll;
  std::shared_ptr<ui::ListState> transcript_list;
  ExpandedSteps expanded;
  std::optional<std::size_t> expanded_run;  // the run whose steps the step log lists
  bool new_output = false;
  float bottom_inset = 0;
  std::vector<PendingMessage> pending;
  std::vector<std::string> pinned;
  std::vector<AskState> asks;  // in the order of the thread's pending asks
  bool meter_hovered = false;
  std::optional<EditingMessage> editing;
  std::optional<PendingEdit> pending_edit;
  std::optional<std::string> target_entry;  // to scroll to once its row is there
  // Asks answered or dismissed here, as the transcript shows them until
  // the host's record of the answer arrives: (ask id, text).
  std::vector<std::pair<std::string, std::string>> ask_echoes;
  PanelOverride panel = PanelOverride::Auto;  // the side panel for this thread
  std::optional<ScreenPreview> screen;        // the agent's screen, once there is one
  std::shared_ptr<RulerState> ruler = std::make_shared<RulerState>();
  StepLogScroll step_log;  // of the run the step log lists
  // The key of this pane's copy button used last, for 1.2 s.
  std::shared_ptr<std::optional<std::string>> copied = std::make_shared<std::optional<std::string>>();
};

// The echoes whose answer the entries now record go.
void drop_answered_echoes(ThreadPane& pane);

// Kept per thread id for the life of the process.
struct ThreadView {
  ExpandedSteps expanded;
  bool new_output = false;
  std::map<std::size_t, float> step_log_at;  // by run row: where its log was left, off its end
};

// Where the new-thread form creates its thread: a host and its project id.
struct ThreadTarget {
  std::string host, project;
  friend bool operator==(const ThreadTarget&, const ThreadTarget&) = default;
};

namespace pane {
struct Inbox {};
struct Workpool {};
struct Project { std::string key; };
struct Projects {};
struct NewThread { std::optional<ThreadTarget> target; };
struct Thread { std::unique_ptr<ThreadPane> pane; };
}  // namespace pane
using Pane = std::variant<pane::Inbox, pane::Workpool, pane::Project, pane::Projects, pane::NewThread, pane::Thread>;
// The main pane as the root keeps it and the panes that read it hold it:
// only the root sets it, the panes change the open thread's pane in it.
using PaneHandle = std::shared_ptr<Pane>;

// The value stored under "pane"; none for the panes that are never stored.
std::optional<std::string> stored_pane_value(const Pane& pane);

// A stored value read back: the pane to show, or (host, thread id) to open.
struct ThreadToOpen {
  std::string host, thread_id;
};
using RestoredPane = std::variant<std::monostate, pane::Workpool, pane::Project, ThreadToOpen>;
RestoredPane parse_pane_value(std::string_view value);

// The active branch of a log as rows: the chain ending at its last entry.
TranscriptModel rows_for_entries(const std::vector<protocol::Entry>& entries);
TranscriptModel build_rows(const std::vector<const protocol::Entry*>& branch);
// The list follows the rows again after they were built anew.
void reset_transcript_list(ThreadPane& pane);

// A thread's status mark: the first of seven rules that holds.
widgets::ThreadStatus thread_status(const protocol::ThreadSummary& thread, const shell::HostEntry* host);

// The standing of a thread in the Inbox and Workpool lists.
enum class ThreadState : std::uint8_t { Running = 0, Busy = 1, Asking = 2, Done = 3, Snoozed = 4, Archived = 5 };
ThreadState thread_state(const protocol::ThreadSummary& thread, bool busy_descendant);

struct ListedThread {
  std::string host;
  const protocol::ThreadSummary* thread = nullptr;
  bool busy_descendant = false;
};
// Threads in list order: newest first, then running ones by start (latest
// first), then by rank with pinned threads first; every step stable.
std::vector<ListedThread> order_threads(std::vector<ListedThread> threads);
// The root threads of every host that belong in the list, in its order.
std::vector<ListedThread> inbox_threads(std::vector<ListedThread> all);
std::vector<ListedThread> workpool_threads(std::vector<ListedThread> all);

}  // namespace velmoran::desktop::thread
