// The side panel's state: the width and the hidden section, kept in the
// cache's kv table, the rule that shows the panel, and the lineage it lists.

#include "desktop/thread/side_panel.hpp"

#include <algorithm>

namespace velmoran::desktop::thread {

using shell::HostEntry;
using shell::SharedState;

namespace {

// A failed write keeps the value in memory; the next one stores it.
void store_kv(services::SharedCache& cache, const std::string& key, const std::string& value) {
  (void)cache.with([&](services::DesktopCache& c) { return c.kv_set(key, value); });
}

}  // namespace

void SidePanel::restore(services::SharedCache& cache) {
  cache.with([&](services::DesktopCache& c) {
    width_ = parse_width(c.kv_get("log_width"), kDefaultLogWidth);
    hidden_section_ = parse_panel_hidden(c.kv_get("panel_hidden"));
  });
}

void SidePanel::set_hidden_panel_section(HiddenPanelSection section, services::SharedCache& cache) {
  hidden_section_ = section;
  store_kv(cache, "panel_hidden", std::string(panel_hidden_text(section)));
}

void SidePanel::store_width(services::SharedCache& cache) const { store_kv(cache, "log_width", width_text(width_)); }

std::optional<float> SidePanel::fit(std::optional<float> main_room) const {
  if (!main_room) return width_;
  return fitted_panel_width(width_, *main_room);
}

bool SidePanel::visible(const ThreadPane* open, const SharedState& shared, std::optional<float> main_room) const {
  if (!open || !fit(main_room)) return false;
  switch (open->panel) {
    case PanelOverride::Hidden: return false;
    case PanelOverride::Shown: return true;
    case PanelOverride::Auto: break;
  }
  if (open->screen || open->expanded_run) return true;
  return hidden_section_ != HiddenPanelSection::Lineage && thread_lineage(shared, open->host, open->thread_id).has_value();
}

std::optional<std::vector<TreeRow>> SidePanel::thread_lineage(const SharedState& shared, const std::string& host,
                                                       const std::string& thread_id) const {
  const auto h = std::ranges::find(shared.hosts, host, &HostEntry::name);
  if (h == shared.hosts.end()) return std::nullopt;
  return collect_lineage(h->threads, thread_id, expanded_archived_);
}

void SidePanel::toggle_archived_group(const std::string& parent_id) {
  if (!expanded_archived_.erase(parent_id)) expanded_archived_.insert(parent_id);
}

void SidePanel::hide_section(HiddenPanelSection section, ThreadPane* open, OpenThread& thread,
                             services::SharedCache& cache) {
  set_hidden_panel_section(section, cache);
  if (section == HiddenPanelSection::Log && open) {
    thread.remember_view(*open);
    open->expanded_run.reset();
  }
}

bool SidePanel::toggle_panel_section(HiddenPanelSection section, ThreadPane* open, OpenThread& thread,
                               services::SharedCache& cache) {
  const auto next = toggled_section(hidden_section_, section);
  if (!next) return false;
  if (open) open->panel = PanelOverride::Shown;
  hide_section(*next, open, thread, cache);
  return true;
}

void SidePanel::toggle(ThreadPane& open, OpenThread& thread, bool shown, std::optional<std::size_t> log_item) {
  if (shown) {
    thread.remember_view(open);
    open.panel = PanelOverride::Hidden;
    open.expanded_run.reset();
    open_ = false;
  } else {
    open.panel = PanelOverride::Shown;
    open_ = true;
    // Selected as a click on the run would: its log starts at its end or where it was left.
    if (log_item) thread.select_run(open, *log_item);
  }
}

std::optional<std::size_t> SidePanel::default_log_item(const ThreadPane* open, bool running) {
  if (!open) return std::nullopt;
  const auto& rows = open->transcript.rows;
  if (!rows.empty()) {
    if (const auto* run = std::get_if<row::Run>(&rows.back()); run && !run->ended_at) return rows.size() - 1;
  }
  // Only a turn the host reports running stands for a live run here: a
  // message still on its way leaves the last run in view.
  if (running) return kLiveRun;
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (std::holds_alternative<row::Run>(rows[i])) return i;
  }
  return std::nullopt;
}

}  // namespace velmoran::desktop::thread
