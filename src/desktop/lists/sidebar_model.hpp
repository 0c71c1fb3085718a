#pragma once

// What the sidebar computes from the root model before it draws: the two
// card sections and their folds, the pinned threads, the card texts and
// heights, the update menu's texts, and the stored forms of its kv keys.
// Nothing here draws or keeps state between frames.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/shell/host_entry.hpp"
#include "desktop/shell/thread_pane.hpp"
#include "protocol/thread_summary.hpp"
#include "ui/geometry.hpp"

namespace velmoran::desktop::lists {

enum class SectionKind : std::uint8_t { Inbox = 0, Workpool = 1 };

// Which sections are folded; kv "collapsed" holds their names.
struct SectionFolds {
  bool inbox = false, workpool = true;
  [[nodiscard]] bool folded(SectionKind kind) const { return kind == SectionKind::Inbox ? inbox : workpool; }
  void toggle(SectionKind kind) { (kind == SectionKind::Inbox ? inbox : workpool) ^= true; }
};
// A section is folded when its name is a blank-separated word of the value;
// without a value only the Workpool is.
SectionFolds parse_collapsed(const std::optional<std::string>& value);
std::string collapsed_value(SectionFolds folds);

// The sidebar's lists of one frame.
struct SidebarLists {
  std::vector<thread::ListedThread> inbox, workpool;  // what the headers' presence follows
  std::vector<thread::ListedThread> inbox_cards, workpool_cards;
  std::size_t snoozed = 0;  // snoozed, not pinned threads of the Inbox
  std::vector<thread::ListedThread> pinned;  // pinned, not archived, oldest created first
};
SidebarLists sidebar_lists(const std::vector<shell::HostEntry>& hosts);
// Whether the thread shows in the sidebar: a pinned row, or a card of a
// section that is not folded.
bool thread_in_sidebar(const SidebarLists& lists, SectionFolds folds, std::string_view host,
                       std::string_view thread_id);

// The classification the card, the pinned row and their icons share.
thread::ThreadState card_state(const shell::HostEntry* host, const protocol::ThreadSummary& thread);
// Asking, idle or snoozed, not running, and not seen since its last change.
bool card_unread(const shell::HostEntry* host, const protocol::ThreadSummary& thread);
// Snooze and archive are offered: asking, idle or snoozed, and not running.
bool card_actions_allowed(const shell::HostEntry* host, const protocol::ThreadSummary& thread);

// A card's third line: the workspace's folder, else the branch its working
// folder is on; empty without either. Paths split at "/" and "\".
std::string sidebar_thread_label(const protocol::ThreadSummary& thread, const shell::DirectoryStatus* cwd_status);
// The duration a card shows: since the run started, else the last run's length.
std::string card_duration(const protocol::ThreadSummary& thread, std::int64_t now);
// The hover panel's lines, empty ones left out.
std::vector<std::string> card_hover_lines(const protocol::ThreadSummary& thread, std::string_view project,
                                          std::string_view host, std::string_view duration);

// Card heights, unscaled: 73 with a detail line, 53 without.
inline constexpr float kCardWithDetail = 73, kCardPlain = 53;
// A card list's height cap: each card plus its 4 px gap, the Workpool 4 px more.
float card_list_cap(const std::vector<bool>& with_detail, bool workpool);
// The pinned threads' cap: n rows of 28 px, 4 px apart, 8 px padding.
float pinned_threads_cap(std::size_t n);
// The slot a pinned-row drag points at, or none with no rows.
std::optional<std::size_t> pinned_drop_index(float pointer_y, float list_top, float scale, std::size_t n);
// The block a projects-page drag points at, from the pointer's height over
// the list (unscaled) and every block's height, 4 px apart. A block moves up
// once the pointer is above where it would end in the place above, and down
// once the pointer has passed the next block's lower part by its own height,
// so blocks of different heights do not swap back and forth.
std::size_t page_drop_index(float y, std::span<const float> heights, std::size_t dragged);

// The bottom bar's one warning: the first host in host order whose proxy is
// outdated, named in the text only when more than one host is configured.
struct ProxyWarning {
  std::string host, text;
};
std::optional<ProxyWarning> proxy_warning(const std::vector<shell::HostEntry>& hosts);

// The desktop's own update as the update check reports it.
// A newer desktop downloaded and its signature verified.
struct ReadyUpdate {
  std::string version;
  std::filesystem::path installer;
};
struct AppUpdate {
  enum class Progress : std::uint8_t { Total, NoTotal, NoFigures };
  struct Downloading {
    std::string version;
    Progress progress = Progress::NoFigures;
    std::uint64_t total = 0, done = 0;
    double rate = 0;  // bytes per second
  };
  std::optional<Downloading> downloading;
  std::optional<ReadyUpdate> ready;
  [[nodiscard]] bool none() const { return !downloading && !ready; }
};
// Threads of "local" running, with background jobs, or being set up.
std::size_t local_agents_at_work(const std::vector<shell::HostEntry>& hosts);
// "1 agent working", "<n> agents working".
std::string agents_working_text(std::size_t n);
// The update menu's hint lines, then its action row (id, label, detail), if any.
struct UpdateMenuRows {
  std::vector<std::string> hints;
  std::optional<std::pair<std::string, std::string>> action;  // id, label
  std::string detail;
};
UpdateMenuRows update_menu_rows(const AppUpdate& update, bool restart_when_idle, std::size_t local_agents);

}  // namespace velmoran::desktop::lists
