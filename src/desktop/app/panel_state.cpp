// The regions' state: the divider widths and the hidden section, kept in
// the cache's kv table, the rule that shows the side panel, and the clicks
// that change it (section buttons, step rows, the header's panel control).

#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {
namespace {

// A failed write keeps the value in memory; the next one stores it.
void store_kv(services::SharedCache& cache, const std::string& key, const std::string& value) {
  (void)cache.with([&](services::DesktopCache& c) { return c.kv_set(key, value); });
}

}  // namespace

// The keys must match the ones end_divider_drag and set_hidden_panel_section write; the side
// panel's width is stored under "log_width".
void Velmoran::restore_panel_state() {
  shared_.cache->with([&](services::DesktopCache& c) {
    sidebar_width_ = parse_width(c.kv_get("sidebar_width"), kDefaultSidebarWidth);
    side_panel_width_ = parse_width(c.kv_get("log_width"), kDefaultLogWidth);
    hidden_section_ = parse_panel_hidden(c.kv_get("panel_hidden"));
  });
}

// Gives nullopt for a host name not in shared_.hosts. The rows also depend on expanded_archived_,
// so toggling an archived group changes the result.
std::optional<std::vector<TreeRow>> Velmoran::thread_lineage(const std::string& host,
                                                             const std::string& thread_id) const {
  const auto h = std::ranges::find(shared_.hosts, host, &HostEntry::name);
  if (h == shared_.hosts.end()) return std::nullopt;
  return collect_lineage(h->threads, thread_id, expanded_archived_);
}

// Checks run from strongest to weakest: no thread or no room beats any override, and an override
// beats the content. Under Auto, an open screen or run shows the panel even while the lineage
// section is hidden.
bool Velmoran::side_panel_visible() const {
  const ThreadPane* p = thread_pane();
  if (!p || !side_panel_fit()) return false;
  switch (p->panel) {
    case PanelOverride::Hidden: return false;
    case PanelOverride::Shown: return true;
    case PanelOverride::Auto: break;
  }
  if (p->screen || p->expanded_run) return true;
  return hidden_section_ != HiddenPanelSection::Lineage && thread_lineage(p->host, p->thread_id).has_value();
}

std::optional<float> Velmoran::side_panel_fit() const {
  // Until main_room_ is set there is nothing to fit against, so the chosen width stands and the
  // panel isn't held back.
  if (!main_room_) return side_panel_width_;
  return fitted_panel_width(side_panel_width_, *main_room_);
}

void Velmoran::end_divider_drag(ui::Window&, ui::Context<Velmoran>& cx) {
  // A text selection drag ends first and leaves resize_ alone.
  if (selection_->dragging) {
    selection_->dragging = false;
    return;
  }
  // Clearing resize_ as it is read means a second call finds None and writes nothing.
  const Resize dragged = std::exchange(resize_, Resize::None);
  if (dragged == Resize::None) return;
  const bool sidebar = dragged == Resize::Sidebar;
  // Stores the width as dragged, not the one side_panel_fit derives, so a narrow window doesn't
  // overwrite the choice.
  store_kv(*shared_.cache, sidebar ? "sidebar_width" : "log_width", width_text(sidebar ? sidebar_width_ : side_panel_width_));
  cx.notify();
}

void Velmoran::set_hidden_panel_section(HiddenPanelSection section, ui::Context<Velmoran>& cx) {
  hidden_section_ = section;
  store_kv(*shared_.cache, "panel_hidden", std::string(panel_hidden_text(section)));
  if (section == HiddenPanelSection::Log) {
    // Must come before the reset, while the run is still open.
    remember_thread_view();
    if (ThreadPane* p = open_pane()) p->expanded_run.reset();
  }
  refresh_islands(cx);
  cx.notify();
}

void Velmoran::toggle_panel_section(HiddenPanelSection section, ui::Window* window, ui::Context<Velmoran>& cx) {
  const auto next = toggled_section(hidden_section_, section);
  if (!next) return;
  // Set before the call below, whose refresh then sees it. Shown also keeps the panel up whichever
  // section ends up hidden.
  if (ThreadPane* p = open_pane()) p->panel = PanelOverride::Shown;
  set_hidden_panel_section(*next, cx);
  focus_composer(window);
}

std::optional<std::size_t> Velmoran::default_log_item() const {
  if (auto live = live_run()) return live->index;
  const ThreadPane* p = thread_pane();
  if (!p) return std::nullopt;
  const auto& rows = p->transcript.rows;
  // Walks back to the latest run. Testing before the decrement keeps the unsigned index from
  // wrapping: 3 rows give 2, 1, 0, and an empty transcript gives none.
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (std::holds_alternative<row::Run>(rows[i])) return i;
  }
  return std::nullopt;
}

void Velmoran::toggle_side_panel(ui::Window* window, ui::Context<Velmoran>& cx) {
  ThreadPane* p = open_pane();
  if (!p) return;
  if (side_panel_visible()) {
    remember_thread_view();
    p->panel = PanelOverride::Hidden;
    p->expanded_run.reset();
    panel_open_ = false;
  } else {
    p->panel = PanelOverride::Shown;
    panel_open_ = true;
    // With no run to show, expanded_run stays as it was.
    if (auto item = default_log_item()) p->expanded_run = item;
  }
  focus_composer(window);
  refresh_islands(cx);
  cx.notify();
}

void Velmoran::toggle_archived_group(const std::string& parent_id, ui::Context<Velmoran>& cx) {
  // erase returns the count removed: 1 means the group was expanded and is now collapsed, 0 means
  // it gets added.
  if (!expanded_archived_.erase(parent_id)) expanded_archived_.insert(parent_id);
  refresh_islands(cx);
  cx.notify();
}

}  // namespace velmoran::desktop::app
