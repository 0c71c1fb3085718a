/*
 * Keeps the sidebar's state between frames: the constructor reads folds and width from the cache's
 * kv table, and the methods given a context change a field and then notify. lists holds the last
 * computed SidebarLists and rebuilds them when the hosts' rows differ from those they were built
 * from.
 */
#include "desktop/lists/sidebar_pane.hpp"

namespace velmoran::desktop::lists {

using shell::ArchiveDialog;
using shell::HostEntry;
using shell::SharedState;
using shell::ThreadMenu;
using shell::ToastHistoryMenu;
using shell::UpdateMenu;
using thread::kDefaultSidebarWidth;
using thread::parse_width;
using thread::width_text;

SidebarPane::SidebarPane(shell::SharedHandle shared, ui::WeakEntity<ProjectLists> lists)
    : shared_(std::move(shared)), project_lists_(std::move(lists)) {
  services::SharedCache& cache = *shared_->cache;
  folds_ = parse_collapsed(cache.with([](services::DesktopCache& c) { return c.kv_get("collapsed"); }));
  width_ = parse_width(cache.with([](services::DesktopCache& c) { return c.kv_get("sidebar_width"); }),
                       kDefaultSidebarWidth);
}

void SidebarPane::toggle_section(SectionKind kind, ui::Context<SidebarPane>& cx) {
  folds_.toggle(kind);
  const std::string value = collapsed_value(folds_);
  (void)shared_->cache->with([&](services::DesktopCache& c) { return c.kv_set("collapsed", value); });
  cx.notify();
}

void SidebarPane::set_collapsed(bool collapsed, ui::Context<SidebarPane>& cx) {
  collapsed_ = collapsed;
  // Either change of the collapsed state closes the floating panel, so an old hover does not
  // reveal it later.
  peek_open_ = false;
  cx.notify();
}

void SidebarPane::set_peek_open(bool open, ui::Context<SidebarPane>& cx) {
  if (peek_open_ == open) return;
  peek_open_ = open;
  cx.notify();
}

bool SidebarPane::peek_revealed(const ListsState& lists) const {
  if (peek_open_) return true;
  const auto& open = shared_->menus.open();
  if (open && (std::holds_alternative<UpdateMenu>(*open) || std::holds_alternative<ToastHistoryMenu>(*open) ||
               std::holds_alternative<ThreadMenu>(*open))) {
    return true;
  }
  if (open) {
    // Other origins of the archive dialog do not hold the panel open.
    if (const auto* dialog = std::get_if<ArchiveDialog>(&*open); dialog && dialog->origin == kCardOrigin) return true;
  }
  return lists.rename && std::holds_alternative<rename::Thread>(*lists.rename);
}

void SidebarPane::set_hovered_card(const ThreadKey& card, bool entering, ui::Context<SidebarPane>& cx) {
  if (entering) {
    hovered_card_ = card;
  } else if (hovered_card_ == card) {
    hovered_card_.reset();
  }
  cx.notify();
}

std::shared_ptr<const SidebarLists> SidebarPane::lists(const std::vector<HostEntry>& hosts) {
  bool same = lists_ && lists_from_.size() == hosts.size();
  for (std::size_t i = 0; same && i < hosts.size(); ++i) {
    // The address is compared besides the version because the cached lists point into the rows and
    // would dangle if these moved.
    same = lists_from_[i] == std::tuple(hosts[i].name, hosts[i].threads.version(), hosts[i].threads.rows().data());
  }
  if (!same) {
    // A new object replaces the old one, so a caller still holding the earlier lists sees them
    // unchanged.
    lists_ = std::make_shared<const SidebarLists>(sidebar_lists(hosts));
    lists_from_.clear();
    for (const auto& h : hosts) lists_from_.emplace_back(h.name, h.threads.version(), h.threads.rows().data());
  }
  return lists_;
}

void SidebarPane::store_width(services::SharedCache& cache) const {
  (void)cache.with([&](services::DesktopCache& c) { return c.kv_set("sidebar_width", width_text(width_)); });
}

}  // namespace velmoran::desktop::lists
