#pragma once

// What the sidebar and the list pages draw from, and the pieces of the
// sidebar that its sections share (thread_card.cpp): the card, the
// pinned-thread row, the group row, the thread title and the small buttons
// of sidebar rows.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/lists/project_lists.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/lists/sidebar_pane.hpp"
#include "desktop/shell/thread_pane.hpp"
#include "desktop/widgets/menu.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"
#include "ui/element.hpp"

namespace velmoran::desktop::lists {

// What the root lends one frame of the sidebar and the list pages.
struct ListsView {
  const thread::Pane& pane;
  const thread::ThreadPane* open = nullptr;  // the open thread's stream, if any
  // Whether a thread's title is being made, or made again on request.
  std::function<bool(const std::string& host, const std::string& thread_id)> titling, retitle_pending;
  std::string ui_font, code_font;
};

// What one frame of the sidebar or of a list page draws from.
struct ListsFrame {
  shell::SharedState& shared;
  ProjectLists& lists;
  const SidebarPane& sidebar;
  // None for the rows a list lays out after its frame.
  const ListsView* view = nullptr;
  ListsReach reach;
  std::shared_ptr<const PressHooks> press;

  [[nodiscard]] const ListsState& state() const { return lists.state(); }
  [[nodiscard]] const shell::ProjectGroups& groups() const { return lists.groups(); }
};

// f(ProjectLists&, SharedState&, ui::Context<ProjectLists>&) inside the lists' update.
template <class F>
void update_lists(const ListsReach& reach, ui::App& app, F&& f) {
  (void)app.update(reach.lists, [&](ProjectLists& l, ui::Context<ProjectLists>& c) { f(l, *reach.shared, c); });
}
// f(SidebarPane&, ui::Context<SidebarPane>&) inside the sidebar's update.
template <class F>
void update_sidebar(const ListsReach& reach, ui::App& app, F&& f) {
  (void)app.update(reach.sidebar, [&](SidebarPane& s, ui::Context<SidebarPane>& c) { f(s, c); });
}

// A click that asks the root what f(ui::Window&) makes of it, and goes on
// to what holds the control.
template <class F>
ui::ClickHandler on_ask(ListsReach reach, F f) {
  return [reach = std::move(reach), f = std::move(f)](const ui::MouseUp&, ui::Window& w, ui::App& app) {
    reach.ask(app, ListsAsk(f(w)));
  };
}

// The same on a click that goes no further.
template <class F>
ui::ClickHandler on_own_ask(ListsReach reach, F f) {
  return [reach = std::move(reach), f = std::move(f)](const ui::MouseUp&, ui::Window& w, ui::App& app) {
    w.stop_propagation();
    reach.ask(app, ListsAsk(f(w)));
  };
}

// f(ProjectLists&, SharedState&, ui::Window&, ui::Context<ProjectLists>&) on a
// click that goes on to what holds the control.
template <class F>
ui::ClickHandler on_lists(ListsReach reach, F f) {
  return [reach = std::move(reach), f = std::move(f)](const ui::MouseUp&, ui::Window& w, ui::App& app) {
    update_lists(reach, app, [&](ProjectLists& l, shell::SharedState& s, ui::Context<ProjectLists>& c) { f(l, s, w, c); });
  };
}

// The same on a click that goes no further.
template <class F>
ui::ClickHandler on_own_lists(ListsReach reach, F f) {
  return [reach = std::move(reach), f = std::move(f)](const ui::MouseUp&, ui::Window& w, ui::App& app) {
    w.stop_propagation();
    update_lists(reach, app, [&](ProjectLists& l, shell::SharedState& s, ui::Context<ProjectLists>& c) { f(l, s, w, c); });
  };
}

// The same for a menu row's pick.
template <class F>
widgets::PickAction pick_on_lists(ListsReach reach, F f) {
  return [reach = std::move(reach), f = std::move(f)](ui::Window& w, ui::App& app) {
    update_lists(reach, app, [&](ProjectLists& l, shell::SharedState& s, ui::Context<ProjectLists>& c) { f(l, s, w, c); });
  };
}

// f(SidebarPane&, ui::Context<SidebarPane>&) on a click; with own, the click goes no further.
template <class F>
ui::ClickHandler on_sidebar(ListsReach reach, bool own, F f) {
  return [reach = std::move(reach), own, f = std::move(f)](const ui::MouseUp&, ui::Window& w, ui::App& app) {
    if (own) w.stop_propagation();
    update_sidebar(reach, app, f);
  };
}

// What one card shows besides its thread.
struct CardInput {
  std::string host;
  const protocol::ThreadSummary* thread = nullptr;
  std::string detail, duration;
};
CardInput card_input(const ListsFrame& f, const thread::ListedThread& listed, std::int64_t now);
// The card's detail line (its workspace or branch), empty when it has none.
std::string card_detail(const ListsFrame& f, const thread::ListedThread& listed);

ui::AnyElement render_thread_card(const ListsFrame& f, const CardInput& card);
ui::AnyElement render_pinned_row(const ListsFrame& f, const std::string& host, const protocol::ThreadSummary& thread);
ui::AnyElement render_group_row(const ListsFrame& f, const shell::ProjectGroup& group, bool dragged);
// A thread title's colour: warn with asks, accent_ink while unseen and at rest.
ui::Rgba card_title_color(const shell::HostEntry* host, const protocol::ThreadSummary& t, const widgets::Theme& theme);
// What follows the pointer while a sidebar row is dragged; sizes in px before the UI scale.
// It is drawn above the window, outside the root that sets its fonts: it names its own.
struct Ghost {
  std::string label;
  std::optional<std::string> font_family;
  float width = 0, height = 0, left_padding = 0;
  float font_weight = 400;
};
ui::AnyElement render_ghost(const Ghost& ghost);
// The title of a thread, or the rename box while it is renamed.
ui::AnyElement render_thread_title(const ListsFrame& f, const std::string& host, const protocol::ThreadSummary& thread);
// The pinned groups' keys in display order.
std::vector<std::string> group_keys_for_drag(const ListsState& lists, const shell::ProjectGroups& groups);

// A 28 px row of the sidebar with the hover fill; hover group "row".
ui::Div sidebar_row(ui::ElementId id);
// The box around the rename input while a thread or a group is renamed:
// its presses stop there (no commit) and Escape drops the rename. The caller sets its insets.
ui::Div rename_box(ui::ElementId id, const ListsFrame& f);
// A 20 px square for a row's own button; the caller adds icon and click.
ui::Div row_icon_button(ui::ElementId id);
// One line of a hover card: padded, at most 360 px wide, in the inherited size.
ui::Div tooltip_line(std::string text);
// A 12 px tooltip_line for each text given; absent and empty ones are left out.
void tooltip_lines(std::vector<ui::AnyElement>& out, const std::vector<std::optional<std::string>>& texts);
// A header's count: small text in the colour, items in a row.
ui::Div section_meta_row(ui::Rgba colour);

}  // namespace velmoran::desktop::lists
