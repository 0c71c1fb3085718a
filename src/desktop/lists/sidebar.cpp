// The sidebar: the header, the pinned groups and threads, the Inbox and
// Workpool cards, and the bottom bar with its update menu and toast
// history; the shown panel with its resize handle and the collapsed strip
// that reveals it. Built every frame from the view the root lends; its
// controls change the sidebar's and the lists' models, or ask the root
// through the lists' events.

#include <algorithm>
#include <utility>

#include "base/version.hpp"
#include "desktop/lists/sidebar_parts.hpp"
#include "desktop/widgets/buttons.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/menu.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "desktop/widgets/tooltip.hpp"
#include "service/commands/dirs.hpp"
#include "ui/canvas.hpp"
#include "ui/div.hpp"
#include "ui/view.hpp"

namespace velmoran::desktop::lists {

using shell::HostEntry;
using shell::ProjectGroup;
using shell::SharedState;
using shell::UpdateMenu;
using thread::ListedThread;
namespace pane = thread::pane;

namespace {

using ui::div;
using widgets::spx;

ui::Length rems(float r) { return ui::px(widgets::rem_px(r)); }

// The views point at string literals, so a look can be passed around freely; ids and labels copy
// them into a std::string. The icon is the unfolded section's, as a folded one shows chevron-right
// whatever its kind.
struct SectionLook {
  std::string_view label, name, list_id, icon;
  ui::Rgba colour;
};

// The chevrons point at the cards: the Inbox header stands above its list and the Workpool header
// below its own, as render_column places them.
SectionLook section_look(SectionKind kind, const widgets::Theme& theme) {
  if (kind == SectionKind::Inbox) return {"Inbox", "inbox", "inbox-cards", "chevron-down", theme.warn};
  return {"Workpool", "workpool", "workpool-cards", "chevron-up", theme.working};
}

// A title or spacer of the header: it moves the window.
ui::Div drag_area(ui::Div element) {
  element.window_control_area(ui::WindowControlArea::Drag);
  return element;
}

ui::AnyElement sidebar_header(const ListsFrame& f) {
  const widgets::Theme theme = widgets::current_theme();
  ui::Div version;
  version.id("version").ml(rems(0.375f)).text_color(theme.fg_2).cursor_pointer();
  version.on_click(on_ask(f.reach, [](ui::Window&) { return ask::Changelog{}; }));
  version = widgets::menu_row_hover(std::move(version));
  // A nightly build shows only the word and keeps the exact version in the tooltip; other builds
  // show the version itself and need no tooltip.
  if (service::commands::kNightly) {
    version.child("nightly");
    version = widgets::with_tooltip(std::move(version), std::string(kVersion));
  } else {
    version.child(std::string(kVersion));
  }
  ui::Div projects = widgets::icon_button("projects", "folder");
  projects.access({.role = ui::AccessRole::Button, .label = "Projects"});
  if (std::holds_alternative<pane::Projects>(f.view->pane)) projects.bg(theme.hover);
  // The window in the ask is the one the click came with, not one kept from the frame that drew
  // the button.
  projects.on_click(on_ask(f.reach, [](ui::Window& w) { return ask::ShowProjects{&w}; }));
  ui::Div new_thread = widgets::icon_button("new-thread", "plus");
  new_thread.access({.role = ui::AccessRole::Button, .label = "New thread"});
  new_thread.on_click(on_ask(f.reach, [](ui::Window& w) { return ask::NewThread{std::nullopt, &w}; }));
  return ui::AnyElement(
      div()
          .id("sidebar-header")
          .flex_none()
          .h(spx(40))
          .flex_row()
          .items_center()
          .pl(rems(1))
          .pr(rems(0.5f))
          .child(drag_area(
              std::move(div().id("sidebar-title").h_full().flex_row().items_center().font_weight(500).text_color(theme.fg).child("Velmoran"))))
          .child(std::move(version))
          .child(drag_area(std::move(div().id("sidebar-spacer").flex_1().h_full())))
          .child(std::move(projects))
          .child(std::move(new_thread)));
}

// Rows follow the order of the built groups, not that of the pins: with groups a, b, c and pins
// {c, a} the rows are a, c. A pin that matches no group draws nothing. The memo's groups are
// dereferenced unchecked, so they have to be built by now; render_column calls f.groups() first
// for that.
ui::AnyElement pinned_groups(const ListsFrame& f, ui::Window& window) {
  const auto& pinned = f.state().links.pinned;
  // A copy: a row's handler may rebuild the groups while this frame is built.
  const auto shown = f.state().memo.groups;
  std::vector<const ProjectGroup*> groups;
  for (const auto& g : shown->groups) {
    if (std::ranges::find(pinned, g.key) != pinned.end()) groups.push_back(&g);
  }
  if (groups.empty()) return ui::AnyElement(div());
  std::optional<std::string> dragged;
  // The window is asked as well as the state, so a dragged_group still set after its drag has
  // ended marks no row. A drag begun outside the sidebar marks none here either.
  if (window.has_active_drag() && f.state().dragged_group && f.state().dragged_group->from_sidebar) {
    dragged = f.state().dragged_group->key;
  }
  ui::Div column;
  column.id("pinned-groups").flex_none().flex_col().gap(spx(4)).pb(rems(0.5f));
  for (const auto* g : groups) column.child(render_group_row(f, *g, dragged == g->key));
  // Groups change places while the drag is still moving, not at the drop. The keys are therefore
  // read again at each move, since an earlier move may have reordered them and the index counts
  // within the current list. The handler holds a copy of reach because f is gone by the time it
  // runs.
  column.on_drag_move<GroupDrag>([reach = f.reach](const ui::DragMoveEvent<GroupDrag>& e, ui::Window&, ui::App& a) {
    if (!e.value.from_sidebar) return;
    update_lists(reach, a, [&](ProjectLists& l, SharedState&, ui::Context<ProjectLists>& c) {
      const auto keys = group_keys_for_drag(l.state(), l.groups());
      const auto index = pinned_drop_index(e.position.y, e.bounds.top(), widgets::ui_scale(), keys.size());
      // Without an index the pointer is at no group's place, and the order stays as it is.
      if (index) l.move_group(e.value.key, keys[*index], c);
    });
  });
  return ui::AnyElement(std::move(column));
}

// A flexible container, capped at its content's height, that scrolls what it cannot show.
ui::Div section_scroll_area(ui::ElementId id, float cap, const ui::ScrollHandle& handle) {
  ui::Div area;
  // With a basis of 0 and equal growth, the areas of a column share its free height whatever they
  // hold. The minimum of 0 lets an area become shorter than its content, which is what makes it
  // scroll, and the cap stops a short list from taking height it cannot fill.
  area.id(std::move(id))
      .flex_col()
      .flex_grow(1)
      .flex_shrink(1)
      .flex_basis(ui::px(0))
      .min_h(ui::px(0))
      .max_h(spx(cap))
      .overflow_y_scroll()
      .track_scroll(handle);
  return area;
}

// Unlike render_card_list, this builds a row for each pinned thread, in view or not. The thread
// pointers are dereferenced unchecked and must not be null.
ui::AnyElement pinned_threads(const ListsFrame& f, const std::vector<ListedThread>& pinned) {
  if (pinned.empty()) return ui::AnyElement(div());
  ui::Div inner;
  inner.flex_none().flex_col().gap(spx(4)).pb(spx(8)).w_full();
  for (const auto& l : pinned) inner.child(render_pinned_row(f, l.host, *l.thread));
  ui::Div area = section_scroll_area("pinned-threads", pinned_threads_cap(pinned.size()), f.sidebar.pinned_scroll());
  area.child(std::move(inner));
  return ui::AnyElement(std::move(area));
}

// The row has two targets: a click on it opens the section's page in the main pane, and the button
// at its end folds the card list in the sidebar. The two counts are independent, and a count of
// zero is left out instead of being shown as 0.
ui::AnyElement render_section_header(const ListsFrame& f, SectionKind kind, std::size_t count,
                                     std::size_t snoozed) {
  const widgets::Theme theme = widgets::current_theme();
  const SectionLook look = section_look(kind, theme);
  const bool page = kind == SectionKind::Inbox ? std::holds_alternative<pane::Inbox>(f.view->pane)
                                               : std::holds_alternative<pane::Workpool>(f.view->pane);
  const bool folded = f.sidebar.folds().folded(kind);
  ui::Div row = sidebar_row(ui::ElementId(std::string(look.name)));
  row.access({.role = ui::AccessRole::Button, .label = std::string(look.label)})
      .on_click(on_ask(f.reach, [kind](ui::Window& w) {
        return ask::ShowPane{kind == SectionKind::Inbox ? ask::ListPane(pane::Inbox{}) : ask::ListPane(pane::Workpool{}), &w};
      }));
  if (page) row.bg(theme.hover);
  row.child(div().flex_1().text_color(look.colour).font_weight(page ? 500 : 400).child(std::string(look.label)));
  if (count > 0) row.child(section_meta_row(look.colour).child(std::to_string(count)));
  if (snoozed > 0) {
    row.child(section_meta_row(theme.fg_2)
                  .child(widgets::render_icon("moon", theme.fg_2).size(spx(11)))
                  .child(std::to_string(snoozed)));
  }
  // The prefix keeps this id apart from the row's own, as in "fold/inbox" inside "inbox".
  ui::Div fold = row_icon_button(ui::ElementId("fold/" + std::string(look.name)));
  fold.access({.role = ui::AccessRole::Button, .label = folded ? "Unfold" : "Fold"})
      .child(widgets::render_icon(folded ? "chevron-right" : look.icon, theme.fg_2).size(spx(14)))
      .on_click(on_sidebar(f.reach, true, [kind](SidebarPane& s, ui::Context<SidebarPane>& c) {
        s.toggle_section(kind, c);
      }));
  row.child(std::move(fold));
  return ui::AnyElement(div().flex_none().padding_x(rems(0.5f)).child(std::move(row)));
}

// Builds the cards of one section that are in view and stands gaps in for the rest, so the
// scrolled height stays that of the whole list. A folded section leaves details empty: the loop
// does not run and the area comes back without cards or padding.
ui::Div render_card_list(const ListsFrame& f, SectionKind kind, const std::vector<ListedThread>& cards,
                         ui::Window& window) {
  const SectionLook look = section_look(kind, widgets::current_theme());
  const bool workpool = kind == SectionKind::Workpool;
  const bool folded = f.sidebar.folds().folded(kind);
  const ui::ScrollHandle& scroll = workpool ? f.sidebar.workpool_scroll() : f.sidebar.inbox_scroll();
  // Every card's height, from whether it has a detail line; the rest of a
  // card is read only for the cards in view.
  std::vector<bool> details;
  if (!folded) {
    details.reserve(cards.size());
    for (const auto& l : cards) details.push_back(!card_detail(f, l).empty());
  }
  ui::Div inner;
  // It keeps its full height inside the capped area, which scrolls it.
  inner.flex_none().flex_col().padding_x(rems(0.5f)).w_full();
  if (!details.empty()) {
    inner.pt(spx(4));
    if (workpool) inner.pb(spx(4));
  }
  // Only the cards in view are built: the others stand as one gap above and one below.
  const float scale = widgets::ui_scale();
  const float shown_top = scroll.offset().y;
  const float viewport = scroll.viewport().size.height;
  // A viewport without a height would put every card after the first below the bottom edge of an
  // unscrolled list. The window's height stands in for it, which may build more cards than fit but
  // leaves none in view missing.
  const float shown_bottom = shown_top + (viewport > 0 ? viewport : window.viewport_size().height);
  float top = 0, skipped_above = 0, skipped_below = 0;
  // Read once, so that all cards of the list tell their times from the same moment.
  const std::int64_t now = f.shared.now_ms();
  for (std::size_t i = 0; i < details.size(); ++i) {
    const float height = (details[i] ? kCardWithDetail : kCardPlain) * scale;
    // A step is the card and the gap of 4 after it, which the last card lacks. If each step were
    // 50 and 120 to 300 were in view, the cards at 0 and 50 would go into the gap above, those
    // from 100 to 300 would be built, and those from 350 on would go into the gap below.
    const float step = height + (i + 1 < details.size() ? 4 * scale : 0);
    if (top + step < shown_top) {
      skipped_above += step;
    } else if (top > shown_bottom) {
      skipped_below += step;
    } else {
      // The exchange puts the gap in once, before the first card built, and leaves 0 for the cards
      // after it.
      if (skipped_above > 0) inner.child(div().flex_none().h(ui::px(std::exchange(skipped_above, 0.f))));
      inner.child(render_thread_card(f, card_input(f, cards[i], now)));
      // This has to match the gap counted in step. Otherwise a card would take a different height
      // built than skipped, and the content would shift as cards come into view.
      if (i + 1 < details.size()) inner.child(div().flex_none().h(spx(4)));
    }
    top += step;
  }
  if (skipped_below > 0) inner.child(div().flex_none().h(ui::px(skipped_below)));
  ui::Div area = section_scroll_area(ui::ElementId(std::string(look.list_id)), card_list_cap(details, workpool), scroll);
  area.child(std::move(inner));
  return area;
}

// The line between the two card lists, drawn once either has scrolled: a
// band in `line` that fades in over 48 px at each end.
auto fade_band_painter(const ui::ScrollHandle& inbox, const ui::ScrollHandle& workpool) {
  // The offsets are read when the band is painted, not when the column is built. The handles are
  // captured by value because the painter outlives the call that makes it. The unnamed int is what
  // the canvas's first callback in lists_divider returns, and is not needed here.
  return [inbox, workpool](ui::Bounds b, int&, ui::Window& w, ui::App&) {
    if (inbox.offset().y < 1 && workpool.offset().y < 1) return;
    // The clear end is the line's own colour at alpha 0, so the fade changes only in strength and
    // not in hue.
    const ui::Rgba line = widgets::current_theme().line, clear = line.with_alpha(0);
    // Half the width is the limit, so that the middle band never gets a negative width. At scale
    // 1, a width of 200 gives fades of 48 and a middle of 104; a width of 60 gives fades of 30 and
    // a middle of 0.
    const float fade = std::min(widgets::scaled(48), b.size.width / 2);
    const auto band = [&](float x, float width, ui::Fill fill) {
      w.paint_quad({{{x, b.top()}, {width, b.size.height}}, {}, std::move(fill)});
    };
    band(b.left(), fade, ui::LinearGradient{90, {{0, clear}, {1, line}}});
    band(b.left() + fade, b.size.width - 2 * fade, line);
    band(b.right() - fade, fade, ui::LinearGradient{90, {{0, line}, {1, clear}}});
  };
}

// The divider takes up its 1 px even while the painter draws nothing, so the lists do not move
// when the line appears.
ui::AnyElement lists_divider(const ui::ScrollHandle& inbox, const ui::ScrollHandle& workpool) {
  return ui::AnyElement(div().id("lists-divider").flex_none().h(ui::px(1)).mx(rems(1)).child(
      ui::canvas([](ui::Bounds, ui::Window&, ui::App&) { return 0; }, fade_band_painter(inbox, workpool)).size_full()));
}

// The controls that come and go (the proxy warning, the update button, the toast history) are
// added before Usage and Settings. As the group sits at the right end of the bar, those two keep
// their places whichever of the others are shown.
ui::AnyElement bottom_bar(const ListsFrame& f, const UpdateButton& updates, std::optional<ui::AnyElement> toast_history) {
  const widgets::Theme theme = widgets::current_theme();
  const bool collapsed = f.sidebar.collapsed();
  ui::Div toggle = widgets::icon_button("sidebar-toggle", collapsed ? "panel-left-open" : "panel-left-close");
  toggle.access({.role = ui::AccessRole::Button, .label = collapsed ? "Show sidebar" : "Hide sidebar"});
  // The click sets the opposite of the state the button was drawn with; it does not flip whatever
  // state holds by then. A second click on the same drawn button therefore changes nothing more.
  toggle.on_click(on_sidebar(f.reach, false, [collapsed](SidebarPane& s, ui::Context<SidebarPane>& c) {
    s.set_collapsed(!collapsed, c);
  }));
  ui::Div right;
  right.flex_row().items_center();
  if (auto warning = proxy_warning(f.shared.hosts)) {
    ui::Div notice = widgets::tinted_icon_button("proxy-update", "triangle-alert", theme.warn);
    notice.access({.role = ui::AccessRole::Button, .label = warning->text})
        .on_click(on_ask(f.reach, [host = warning->host](ui::Window& w) { return ask::ProxySettings{host, &w}; }));
    // The text is moved only here, after the label above has taken its copy; the host was copied
    // into the click handler.
    right.child(widgets::with_tooltip(std::move(notice), std::move(warning->text)));
  }
  if (updates.shown) {
    const bool open = f.shared.menus.is_open(UpdateMenu{});
    ui::Div update = widgets::tinted_icon_button("update", updates.waiting ? "hourglass" : "circle-arrow-down",
                                                 theme.accent_ink);
    update.access({.role = ui::AccessRole::Button, .label = "Updates"})
        .on_click(on_lists(f.reach, [](ProjectLists&, SharedState& s, ui::Window&, ui::Context<ProjectLists>& c) {
          s.toggle_menu(UpdateMenu{}, c);
        }));
    ui::Div holder;
    // The holder is the positioned parent that the menu is placed against, so the menu stays with
    // its button. The menu is built only while it is open.
    holder.relative_position().child(std::move(update));
    if (open) holder.child(updates.menu());
    right.child(std::move(holder));
  }
  if (toast_history) right.child(std::move(*toast_history));
  right.child(widgets::icon_button("usage", "chart-no-axes-combined")
                  .access({.role = ui::AccessRole::Button, .label = "Usage"})
                  .on_click(on_ask(f.reach, [](ui::Window&) { return ask::Usage{}; })));
  right.child(widgets::icon_button("settings", "settings")
                  .access({.role = ui::AccessRole::Button, .label = "Settings"})
                  .on_click(on_ask(f.reach, [](ui::Window& w) { return ask::Settings{&w}; })));
  return ui::AnyElement(div()
                            .id("sidebar-bar")
                            .flex_none()
                            .h(spx(40))
                            .flex_row()
                            .items_center()
                            .justify_between()
                            .pl(spx(10))
                            .pr(rems(0.5f))
                            .child(std::move(toggle))
                            .child(std::move(right)));
}

// A press anywhere in the sidebar is its own: it keeps the rename under way
// and the text selection.
ui::Div claims_presses(ui::Div element, std::shared_ptr<const PressHooks> press) {
  // The handler shares ownership of the hooks, since it runs after the call that drew the element
  // has returned. Both the pointer and claim are used unchecked, so the hooks must have been
  // handed over before the sidebar is drawn.
  element.on_mouse_down(ui::MouseButton::Left,
                        [press = std::move(press)](const ui::MouseDown&, ui::Window&, ui::App& a) { press->claim(a); });
  return element;
}

}  // namespace

// The whole column is built inside an update of the lists' entity, because the frame borrows the
// lists, this pane, the shared state and the view by reference. Those borrows end with the
// callback, so handlers must keep a copy of f.reach and not f itself. If the update yields
// nothing, an empty element is drawn.
ui::AnyElement SidebarPane::render(const ListsView& view, const UpdateButton& updates,
                                   std::optional<ui::AnyElement> toast_history, ui::Window& window,
                                   ui::Context<SidebarPane>& cx) {
  auto drawn = cx.app().update(project_lists_, [&](ProjectLists& project_lists, ui::Context<ProjectLists>&) {
    const ListsFrame f{.shared = *shared_, .lists = project_lists, .sidebar = *this, .view = &view,
                       .reach = project_lists.reach(), .press = project_lists.press()};
    return render_column(f, updates, std::move(toast_history), window);
  });
  return drawn ? std::move(*drawn) : ui::AnyElement(div());
}

// Stacks the column from top to bottom. The result of f.groups() is dropped on purpose: the call
// is there so that pinned_groups finds the groups in the memo, and it has to stay ahead of it.
ui::AnyElement SidebarPane::render_column(const ListsFrame& f, const UpdateButton& updates,
                                          std::optional<ui::AnyElement> toast_history, ui::Window& window) {
  (void)f.groups();
  // This holds the lists for the rest of the function, as the reference below points into them and
  // the rows are drawn from it. From that line on the name lists means the reference and hides the
  // method called here.
  const auto shown = lists(f.shared.hosts);
  const SidebarLists& lists = *shown;
  ui::Div column;
  column.id("sidebar")
      .access({.role = ui::AccessRole::Group, .label = "Sidebar"})
      .flex_col()
      .size_full()
      .child(sidebar_header(f))
      .child(pinned_groups(f, window))
      .child(pinned_threads(f, lists.pinned));
  // The header depends on the section's threads while its count is that of its cards, so it can
  // stand without a count when there are threads but no cards.
  if (!lists.inbox.empty()) {
    column.child(render_section_header(f, SectionKind::Inbox, lists.inbox_cards.size(), lists.snoozed));
  }
  column.child(render_card_list(f, SectionKind::Inbox, lists.inbox_cards, window));
  // The line needs cards on both sides of it; with either section folded or empty there is nothing
  // to divide.
  if (!folds_.inbox && !folds_.workpool && !lists.inbox_cards.empty() && !lists.workpool_cards.empty()) {
    column.child(lists_divider(inbox_scroll_, workpool_scroll_));
  }
  // The automatic top margin takes the height left over once the card areas have reached their
  // caps. It pushes the Workpool, its header and the bottom bar to the lower end of the column,
  // with the free space in between.
  column.child(render_card_list(f, SectionKind::Workpool, lists.workpool_cards, window).mt(ui::auto_length()));
  if (!lists.workpool.empty()) {
    // The Workpool passes 0 for the snoozed count, so its header never shows the moon.
    column.child(render_section_header(f, SectionKind::Workpool, lists.workpool_cards.size(), 0));
  }
  column.child(bottom_bar(f, updates, std::move(toast_history)));
  return ui::AnyElement(std::move(column));
}

// The docked form of the sidebar. The children go from back to front: the pattern, the column over
// it, and the resize handle last so that the column does not cover the half of it that lies inside
// the panel.
ui::AnyElement SidebarPane::render_panel(ui::AnyView column, std::optional<ui::AnyElement> pattern,
                                         const ProjectLists& lists) const {
  // Only a reference here, but the handle's handler captures it by value and so holds its own
  // share of the hooks.
  const std::shared_ptr<const PressHooks>& press = lists.press();
  const widgets::Theme theme = widgets::current_theme();
  ui::Div handle;
  // An offset of -3 with a width of 6 sets the handle astride the panel's right edge, so it can be
  // caught from either side.
  handle.id("sidebar-resize")
      .access({.role = ui::AccessRole::Separator, .label = "sidebar-resize"})
      .absolute()
      .top(ui::px(0))
      .right(spx(-3))
      .w(spx(6))
      .h_full()
      .cursor(ui::CursorStyle::ResizeLeftRight)
      .on_mouse_down(ui::MouseButton::Left, [press](const ui::MouseDown&, ui::Window& w, ui::App& a) {
        // Stops the press here, before it reaches the handler that claims_presses puts on the
        // panel around it: a press on the edge starts a resize and does nothing else.
        w.stop_propagation();
        press->start_resize(a);
      });
  handle = widgets::card_hover(std::move(handle));
  ui::Div panel;
  panel.id("sidebar-panel")
      .relative_position()
      .flex_none()
      .w(spx(width_))
      .min_w(ui::px(0))
      .h_full()
      .border_r(1)
      .border_color(theme.line_soft);
  if (pattern) panel.child(std::move(*pattern));
  panel.child(div().size_full().child(std::move(column))).child(std::move(handle));
  return ui::AnyElement(claims_presses(std::move(panel), press));
}

// The collapsed form. Until it is revealed it is a strip 6 wide along the window's left edge, and
// the column and pattern passed in are dropped unused. Once revealed, the same element holds the
// floating panel.
ui::AnyElement SidebarPane::render_peek(ui::AnyView column, std::optional<ui::AnyElement> pattern, bool revealed,
                                        ui::Window& window, const ProjectLists& lists) const {
  ui::Div peek;
  // The strip and the open panel share this id and hover handler. The pointer entering the strip
  // asks for the peek to open, and the pointer leaving the wider panel asks for it to close.
  peek.id("sidebar-peek").absolute().left(ui::px(0)).top(ui::px(0)).h_full().on_hover(
      [reach = lists.reach()](bool over, ui::Window&, ui::App& a) {
        update_sidebar(reach, a, [&](SidebarPane& s, ui::Context<SidebarPane>& c) { s.set_peek_open(over, c); });
      });
  if (!revealed) return ui::AnyElement(std::move(peek.w(spx(6))));
  const widgets::Theme theme = widgets::current_theme();
  // The added 16 is the padding of 8 on either side, which leaves the panel itself as wide as when
  // docked; at least 32 of the window stays free. At scale 1 with width_ 260, a window of 800
  // gives 276 and a panel of 260, while one of 250 gives 218 and a panel of 202.
  const float width = std::min(widgets::scaled(width_ + 16), window.viewport_size().width - widgets::scaled(32));
  ui::Div panel;
  panel.size_full()
      .rounded(widgets::rem_px(0.5f))
      .bg(widgets::opaque(theme.canvas))
      .border(1)
      .border_color(theme.line)
      .overflow_hidden();
  // The floating panel hides the window's pattern: it draws its own, whatever the reach.
  if (pattern) {
    // The radius is one less than the panel's because the pattern lies inside its border of 1. It
    // is added before the column so that it stays behind the rows.
    panel.child(div().absolute().inset(ui::px(0)).rounded(widgets::scaled(8) - 1).overflow_hidden().child(std::move(*pattern)));
  }
  panel.child(std::move(column));
  panel = widgets::shadow_large(std::move(panel));
  // A window narrower than the 32 kept free would make the width negative, hence the floor of 0.
  // The element also occludes, so the pointer does not reach the main pane beneath the floating
  // panel, its padding included.
  peek.w(ui::px(std::max(0.f, width))).p(spx(8)).occlude().child(std::move(panel));
  return ui::AnyElement(claims_presses(std::move(peek), lists.press()));
}

// Asks a host for its proxies while it is connected; an unknown host or one in another state is
// sent nothing. Each call sends a new request under an id of its own, so a repeated status of a
// connected host asks again.
void SidebarPane::on_host_status(SharedState& shared, const std::string& host) {
  const HostEntry* h = shared.find_host(host);
  if (h && h->connected()) shared.send_to_host(host, protocol::request::ListProxy{shared.next_request_id(), 0, 0, 1});
}

}  // namespace velmoran::desktop::lists
