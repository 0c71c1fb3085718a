// The update menu as drawn above the sidebar's update button: the desktop's
// own update with its restart, then each host's offer.

#include "desktop/app/root_click.hpp"
#include "desktop/app/updates.hpp"
#include "desktop/app/updates_pane.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/menu.hpp"

namespace velmoran::desktop::app {

using lists::UpdateMenuRows;
using lists::local_agents_at_work;
using shell::SharedState;
using shell::menu_nav_state;

namespace {

using Root = ui::WeakEntity<Velmoran>;

// A row with Pick::none is plain information with no pick handler. The others differ in the step
// the pick runs, and the closure copies the host because the row belongs to a list that lives only
// as long as the render_menu call.
ui::AnyElement host_update_row(widgets::MenuNavState& nav, const HostUpdateRow& row, Root root) {
  if (row.pick == HostUpdateRow::Pick::none) return ui::AnyElement(widgets::menu_info_row(ui::ElementId(row.id), row.label));
  const bool cancel = row.pick == HostUpdateRow::Pick::cancel;
  return ui::AnyElement(widgets::menu_choice(
      nav, ui::ElementId(row.id), row.label, row.detail, false,
      pick_on_root(root, [cancel, host = row.host](Velmoran& v, ui::Window&, RootCx& c) {
        if (cancel) v.parts().updates.cancel_host_update(v.shared(), host, c);
        else v.parts().updates.update_host(v.shared(), host, c);
      })));
}

}  // namespace

// Derives the popup afresh from the update state and the hosts on each call, top down: hints, the
// desktop's own action, then the host rows.
ui::AnyElement UpdatesPane::render_menu(const SharedState& shared, Root root) const {
  auto& nav = menu_nav_state();
  const UpdateMenuRows rows = update_menu_rows(app_update_, restart_when_idle_, local_agents_at_work(shared.hosts));
  std::vector<ui::AnyElement> children;
  for (const auto& hint : rows.hints) children.emplace_back(widgets::menu_heading(hint));
  if (rows.action) {
    const auto& [id, label] = *rows.action;
    // The id alone tells the two picks apart, so it must stay in step with update_menu_rows: any
    // id but this one leads to restart_for_update, which waits while local threads are busy
    // instead of restarting at once.
    const bool cancel = id == "update-cancel";
    children.emplace_back(widgets::menu_choice(nav, ui::ElementId(id), label, rows.detail, false,
                                               pick_on_root(root, [cancel](Velmoran& v, ui::Window&, RootCx& c) {
                                                 if (cancel) v.parts().updates.cancel_restart(v.shared(), c);
                                                 else v.parts().updates.restart_for_update(v.shared(), c);
                                               })));
  }
  const auto host_rows = host_update_rows(shared.hosts);
  // The separator goes in only between two groups that both have rows, so a menu of host offers
  // alone starts with an offer.
  if (!children.empty() && !host_rows.empty()) children.emplace_back(widgets::menu_separator());
  for (const auto& row : host_rows) children.emplace_back(host_update_row(nav, row, root));
  return widgets::menu_popup(nav, widgets::MenuAnchor::above_left(), std::move(children),
                             [root](ui::Window&, ui::App& a) {
                               (void)a.update(root, [](Velmoran& v, RootCx& c) {
                                 // The press is handed to the shared menu state, and the notify
                                 // after it asks for a redraw.
                                 v.shared().menus.outside_press();
                                 c.notify();
                               });
                             });
}

}  // namespace velmoran::desktop::app
