#pragma once

// The sidebar's model: the sections' folds and its width as desktop.db
// keeps them, whether it is collapsed and its floating panel open, the
// hovered card and the scroll of its lists. It is an entity of its own over
// the shared state and the lists' pane, and draws itself (sidebar.cpp,
// thread_card.cpp); what reaches past them its controls ask through the lists.

#include <algorithm>
#include <memory>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "desktop/shell/panels.hpp"
#include "desktop/lists/project_lists.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/lists/sidebar_model.hpp"
#include "ui/div.hpp"
#include "ui/view.hpp"

namespace velmoran::desktop::lists {

using ThreadKey = std::pair<std::string, std::string>;  // host, thread id

// The archive dialog's origin when a card opened it.
inline constexpr std::uint8_t kCardOrigin = 1;

struct ListsFrame;
struct ListsView;

// The bottom bar's update button as the root has it: shown while the
// desktop's own update or a host's is offered, and its menu while open;
// waiting while a restart or a host's install waits for agents to finish.
struct UpdateButton {
  bool shown = false, waiting = false;
  std::function<ui::AnyElement()> menu;
};

class SidebarPane {
 public:
  // The shared state it draws from, and the lists' pane whose groups and
  // rename it shows; the folds and the width as the cache's kv table keeps them.
  SidebarPane(shell::SharedHandle shared, ui::WeakEntity<ProjectLists> lists);
  [[nodiscard]] const SectionFolds& folds() const { return folds_; }
  // Stored at once; a failed write leaves the fold for this run, and the
  // next start reads the last value written.
  void toggle_section(SectionKind kind, ui::Context<SidebarPane>& cx);
  [[nodiscard]] bool collapsed() const { return collapsed_; }
  void set_collapsed(bool collapsed, ui::Context<SidebarPane>& cx);
  void set_peek_open(bool open, ui::Context<SidebarPane>& cx);
  // Whether the collapsed sidebar shows as the floating panel: while the
  // pointer is over it, or one of its menus or its rename is open.
  [[nodiscard]] bool peek_revealed(const ListsState& lists) const;
  [[nodiscard]] const std::optional<ThreadKey>& hovered_card() const { return hovered_card_; }
  void set_hovered_card(const ThreadKey& card, bool entering, ui::Context<SidebarPane>& cx);

  [[nodiscard]] float width() const { return width_; }
  // Its edge dragged to x (in unscaled pixels); never below the narrowest width.
  void drag_width(float x) { width_ = std::max(x, thread::kMinSidebarWidth); }
  // A failed write keeps the width in memory; the next one stores it.
  void store_width(services::SharedCache& cache) const;

  // The sections' threads, sorted again only when a host's threads changed:
  // sorting them all was a third of a frame that drew a few cards. Shared,
  // so a frame keeps its lists while a handler changes the rows.
  std::shared_ptr<const SidebarLists> lists(const std::vector<shell::HostEntry>& hosts);

  [[nodiscard]] const ui::ScrollHandle& pinned_scroll() const { return pinned_scroll_; }
  [[nodiscard]] const ui::ScrollHandle& inbox_scroll() const { return inbox_scroll_; }
  [[nodiscard]] const ui::ScrollHandle& workpool_scroll() const { return workpool_scroll_; }

  // A host connected or lost: a connected one is asked for its proxy's
  // state, for the bottom bar's outdated-proxy warning.
  static void on_host_status(shell::SharedState& shared, const std::string& host);

  // The sidebar's column: the header, the pinned groups and threads, the
  // Inbox and Workpool cards and the bottom bar with the update menu and
  // the toast history.
  ui::AnyElement render(const ListsView& view, const UpdateButton& updates, std::optional<ui::AnyElement> toast_history,
                        ui::Window& window, ui::Context<SidebarPane>& cx);
  // The shown panel around the column's region, with its resize handle and,
  // when given, the pattern behind them; a press anywhere in it, or in the
  // floating panel, claims itself through the lists' press hooks.
  [[nodiscard]] ui::AnyElement render_panel(ui::AnyView column, std::optional<ui::AnyElement> pattern,
                                            const ProjectLists& lists) const;
  // The collapsed strip, and the floating panel it reveals with its own
  // pattern behind the column's region.
  ui::AnyElement render_peek(ui::AnyView column, std::optional<ui::AnyElement> pattern, bool revealed,
                             ui::Window& window, const ProjectLists& lists) const;

 private:
  ui::AnyElement render_column(const ListsFrame& frame, const UpdateButton& updates,
                               std::optional<ui::AnyElement> toast_history, ui::Window& window);

  shell::SharedHandle shared_;
  ui::WeakEntity<ProjectLists> project_lists_;
  SectionFolds folds_;
  bool collapsed_ = false, peek_open_ = false;
  std::optional<ThreadKey> hovered_card_;
  float width_ = thread::kDefaultSidebarWidth;
  ui::ScrollHandle pinned_scroll_, inbox_scroll_, workpool_scroll_;
  // What the lists were built from: each host's name, its rows' version and
  // where they sit (the lists point into them).
  std::vector<std::tuple<std::string, std::uint64_t, const void*>> lists_from_;
  std::shared_ptr<const SidebarLists> lists_;
};

}  // namespace velmoran::desktop::lists
