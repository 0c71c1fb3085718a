/*
 * Builds popup menus and lets keys and pointer share one highlight. While a frame is built, each
 * pickable row registers itself in the MenuNavState, and its index there is its identity for
 * highlighting, moving and picking. A view calls begin_view() first to drop its previous rows,
 * then builds the rows, then wraps them in menu_popup(); layout later reports where each row lies.
 * Key presses arrive between frames and work on these records through menu_move() and menu_pick().
 * Handlers hold the state by reference, so it must outlive the elements.
 */
#include "desktop/widgets/menu.hpp"

#include <algorithm>

#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/anchored.hpp"
#include "ui/list.hpp"

namespace velmoran::desktop::widgets {
namespace {

using Kind = MenuAnchor::Kind;

// Puts the panel in a layer over the window, its corner at the anchor point
// (or the anchor's own point) moved by the kind's offset; it may grow as
// tall as the room on its side, though never below 60 or above 400 px.
void place_menu_popup(ui::Point anchor_point, const MenuAnchor& anchor, ui::Div panel, ui::Window& window) {
  const float s = ui_scale();
  const ui::Point p = anchor.kind == Kind::AtPoint ? anchor.point : anchor_point;
  ui::Point offset;
  ui::AnchorCorner corner = ui::AnchorCorner::TopLeft;
  switch (anchor.kind) {
    case Kind::AboveLeft: offset = {0, -6}, corner = ui::AnchorCorner::BottomLeft; break;
    case Kind::AboveRight: offset = {0, -6}, corner = ui::AnchorCorner::BottomRight; break;
    case Kind::BelowLeft: offset = {0, anchor.trigger_height + 6}; break;
    case Kind::BelowRight: offset = {0, anchor.trigger_height + 6}, corner = ui::AnchorCorner::TopRight; break;
    case Kind::Beside: offset = {6, 0}; break;
    case Kind::AtPoint: break;
  }
  // Offsets are in unscaled pixels. For BelowLeft with a 24 px trigger at scale 1.25, the panel
  // starts (24 + 6) * 1.25 = 37.5 px under the anchor point.
  const ui::Point at{p.x + offset.x * s, p.y + offset.y * s};
  const float height = window.viewport_size().height;
  // Beside and AtPoint may use the window's height less 8 px at both ends; the other kinds get
  // what lies on their own side of the point. In a 760 px window at scale 1, a menu below that
  // starts at 700 has 52 px of room and is given the minimum of 60.
  float room = height - 16 * s;
  if (anchor.kind == Kind::AboveLeft || anchor.kind == Kind::AboveRight) room = at.y - 8 * s;
  if (anchor.kind == Kind::BelowLeft || anchor.kind == Kind::BelowRight) room = height - at.y - 8 * s;
  panel.max_h(ui::px(std::clamp(room, 60 * s, 400 * s)));
  window.defer_draw(ui::anchored().position(at).anchor(corner).margin(8 * s).child(std::move(panel)), {}, 1, false);
}

// Where the panel goes: found once its placeholder is laid out, every frame.
class MenuPopup final : public ui::Element {
 public:
  MenuPopup(MenuAnchor anchor, ui::Div panel) : anchor_(anchor), panel_(std::move(panel)) {}

  // Lays out an absolute box of no size, which takes no room from the trigger and whose origin
  // becomes the anchor point. It sits on the top edge for every kind, which is why the kinds that
  // open below add the trigger's height. Kinds that line up with the trigger's right side, and
  // Beside, pin it to the right edge.
  ui::LayoutId request_layout(ui::Window& window, ui::App&) override {
    ui::LayoutStyle style;
    style.position = ui::Position::Absolute;
    style.width = style.height = ui::px(0);
    style.inset.top = ui::px(0);
    const bool right = anchor_.kind == Kind::AboveRight || anchor_.kind == Kind::BelowRight || anchor_.kind == Kind::Beside;
    (right ? style.inset.right : style.inset.left) = ui::px(0);
    return window.request_layout(style, {});
  }

  // The first step at which the position is known. The panel is moved out, so an element serves
  // one frame only.
  void prepaint(ui::Bounds bounds, ui::Window& window, ui::App&) override {
    place_menu_popup(bounds.origin, anchor_, std::move(panel_), window);
  }

  // Nothing to paint here: the panel is drawn by the deferred layer.
  void paint(ui::Bounds, ui::Window&, ui::App&) override {}
  [[nodiscard]] std::string_view type_name() const override { return "MenuPopup"; }

 private:
  MenuAnchor anchor_;
  ui::Div panel_;
};

}  // namespace

// Several views can share one state under different keys. Rows are dropped only when this same
// view registered them: with rows from key 2, begin_view(1) leaves them in place. The highlight is
// kept on purpose, so it survives a redraw, whereas the other indices are found anew while the
// rows are built.
void MenuNavState::begin_view(std::uint8_t key) {
  frame_key = key;
  if (rows_key == kNoRowsKey || rows_key != key) return;
  rows_key = kNoRowsKey;
  rows.clear();
  current_row.reset();
  first_match.reset();
  rows_at_last_panel = 0;
}

// The children are already built, so their rows are registered before the panel looks at the
// state.
ui::AnyElement menu_popup(MenuNavState& nav, MenuAnchor anchor, std::vector<ui::AnyElement> children,
                          OutsidePress outside_press) {
  const Theme theme = current_theme();
  ui::Div panel;
  panel.id("menu")
      .access({.role = ui::AccessRole::Menu})
      .flex_col()
      .occlude()
      .max_w(spx(520))
      .overflow_y_scroll()
      .p(spx(4))
      .rounded(rem_px(0.5f))
      .bg(theme.popup)
      .border(1)
      .border_color(theme.line)
      .text_color(theme.fg)
      .capture_any_mouse_down_out(
          [press = std::move(outside_press)](const ui::MouseDown&, ui::Window& w, ui::App& a) { press(w, a); })
      .on_hover([&nav](bool over, ui::Window& w, ui::App&) {
        // A highlight the keys made stays when the pointer leaves.
        if (over || !nav.mouse_highlight || !nav.highlighted) return;
        // The highlight then falls back to first_match, if there is one.
        nav.highlighted.reset();
        w.refresh_all_views();
      })
      .children(std::move(children));
  // Only a panel that brought new rows takes the shared scroll handle. After a first panel with 3
  // rows, a second one without any compares 3 with 3 and leaves the handle alone.
  if (nav.rows.size() > nav.rows_at_last_panel) panel.track_scroll(nav.panel_scroll);
  nav.rows_at_last_panel = nav.rows.size();
  return MenuPopup(anchor, shadow_large(std::move(panel)));
}

// Only styles the row; menu_items() makes it pickable. menu_rows() also counts on 26 px a row, so
// the two heights have to change together.
ui::Div menu_row(ui::ElementId id) {
  ui::Div row;
  row.id(std::move(id))
      .flex_row()
      .items_center()
      .gap(ui::rems(0.5f))
      .h(spx(26))
      .flex_shrink_0()
      .padding_x(ui::rems(0.5f))
      .rounded(rem_px(0.375f))
      .cursor_pointer();
  return row;
}

namespace {

// The row registered next: the long run's row being built, else a new one.
std::size_t next_row(const MenuNavState& nav) { return nav.building.value_or(nav.rows.size()); }

// A highlight set by keys or pointer wins; without one, the first match of a nested list stands
// in.
bool is_highlighted(const MenuNavState& nav, std::size_t index) {
  return nav.highlighted ? *nav.highlighted == index : nav.first_match == index;
}

// Where a row lies in its scroll area's content, whatever the offset.
void record_row_bounds(MenuRowRecord& r, ui::Bounds b) {
  // With the viewport's top at 100, a row drawn at 80 and a scroll offset of 50, the row lies at
  // 80 - 100 + 50 = 30 in the content.
  r.top = b.top() - r.scroll.viewport().top() + r.scroll.offset().y;
  r.bottom = r.top + b.size.height;
  r.has_bounds = true;
}

}  // namespace

// Registers all `count` rows at once, without actions, so the keys can reach rows that have never
// been built. The list then builds only the rows it needs, and each fills in its own record. The
// row builder should register one row per call, since a second would overwrite the same record.
ui::AnyElement menu_rows(MenuNavState& nav, ui::ElementId id, std::size_t count, MenuRowBuilder row, MenuRowNamer name,
                         std::optional<std::size_t> current) {
  nav.rows_key = nav.frame_key;
  const std::size_t first = nav.rows.size();
  const ui::ScrollHandle area = nav.in_nested_list ? nav.list_scroll : nav.panel_scroll;
  auto build = std::make_shared<const MenuRowBuilder>(std::move(row));
  nav.rows.reserve(first + count);
  for (std::size_t i = 0; i < count; ++i) nav.rows.push_back({nullptr, area, false, 0, 0, false, build, i});
  // `current` counts within the run: with 2 rows registered before it, 5 becomes index 7. An
  // earlier current row is kept.
  if (current && *current < count && !nav.current_row) nav.current_row = first + *current;
  auto render = [&nav, build, first](std::size_t begin, std::size_t end, ui::Window&, ui::App&) {
    std::vector<ui::AnyElement> built;
    built.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      // Tells menu_items() to complete this record instead of adding a new one.
      nav.building = first + i;
      built.emplace_back((*build)(i, nav));
    }
    // Left set, it would make the next ordinary row overwrite the run's last record.
    nav.building.reset();
    return built;
  };
  const float height = scaled(26);
  // Unbuilt rows keep what rows scrolled out of sight keep: their places
  // for the keys, and their nodes for assistive technology, named only
  // when the tree is built.
  auto unbuilt = [&nav, first, height, name = std::make_shared<const MenuRowNamer>(std::move(name))](
                     std::size_t begin, std::size_t end, ui::Bounds list, ui::Bounds shown, ui::Window& w, ui::App&) {
    auto row_bounds = [list, height](std::size_t i) {
      return ui::Bounds{{list.left(), list.top() + float(i) * height}, {list.size.width, height}};
    };
    // The state may hold fewer rows by the time this runs, so the index is checked against it.
    for (std::size_t i = begin; i < end && first + i < nav.rows.size(); ++i) {
      record_row_bounds(nav.rows[first + i], row_bounds(i));
    }
    const std::optional<std::size_t> lit = nav.highlighted ? nav.highlighted : nav.first_match;
    std::optional<std::size_t> highlighted;
    // Turns the menu-wide index into one within the run, if it falls among these unbuilt rows:
    // with `first` 2 and rows 10 to 20, index 15 becomes 13.
    if (lit && *lit >= first + begin && *lit < first + end) highlighted = *lit - first;
    w.access_run({begin, end, shown, [name, row_bounds, highlighted](std::size_t i, ui::AccessRecord& record) {
                    MenuRowName named = (*name)(i);
                    record.access = {.role = ui::AccessRole::MenuItem,
                                     .label = std::move(named.label),
                                     .states = {.selected = highlighted == i}};
                    record.id = named.id.text();
                    record.bounds = row_bounds(i);
                  }},
                 list);
  };
  return ui::uniform_list(std::move(id), count, std::move(render))
      .in_flow(height, height)
      .on_unbuilt(std::move(unbuilt))
      .w_full();
}

// Until end_nested_list(), new rows scroll with this list rather than with the panel, so its rows
// must be built between the two calls. The next row to register becomes the first match, which a
// pick takes when nothing is highlighted.
ui::Div begin_nested_list(MenuNavState& nav, ui::ElementId id, float max_height) {
  ui::Div list;
  list.id(std::move(id)).flex_col().max_h(spx(max_height)).overflow_y_scroll().track_scroll(nav.list_scroll);
  nav.in_nested_list = true;
  nav.first_match = nav.rows.size();
  return list;
}

// Without the reset below, an empty list would leave first_match pointing at whichever row comes
// after it.
void end_nested_list(MenuNavState& nav) {
  nav.in_nested_list = false;
  if (nav.first_match == nav.rows.size()) nav.first_match.reset();  // the list had no rows
}

// Every pickable row passes through here. The action is shared by the record, for the keys, and by
// the click handler, so both run the same one.
ui::Div menu_items(MenuNavState& nav, ui::Div row, bool horizontal, PickAction pick, std::string label) {
  nav.rows_key = nav.frame_key;
  const std::size_t index = next_row(nav);
  const bool highlighted = is_highlighted(nav, index);
  if (highlighted) row.bg(current_theme().line);
  auto action = std::make_shared<const PickAction>(std::move(pick));
  const ui::ScrollHandle area = nav.in_nested_list ? nav.list_scroll : nav.panel_scroll;
  // A row of a long run already has its record; its scroll area and builder stay, and only the
  // action and axis are filled in.
  if (nav.building && index < nav.rows.size()) {
    nav.rows[index].pick = action;
    nav.rows[index].horizontal = horizontal;
  } else {
    nav.rows.push_back({action, area, false, 0, 0, horizontal});
  }
  // Also while the panel scrolls it out of sight: the keys scroll to it by these.
  auto record_bounds = [&nav, index](ui::Bounds b, ui::Window&, ui::App&) {
    // The rows may have been cleared since this one was built.
    if (index < nav.rows.size()) record_row_bounds(nav.rows[index], b);
  };
  row.access({.role = ui::AccessRole::MenuItem, .label = std::move(label), .states = {.selected = highlighted}})
      .relative_position()
      .on_mouse_move([&nav, index](const ui::MouseMove&, ui::Window& w, ui::App&) {
        nav.mouse_highlight = true;
        // exchange() returns the previous highlight, so moving within one row does not redraw the
        // views each time.
        if (std::exchange(nav.highlighted, index) != index) w.refresh_all_views();
      })
      .on_click([action](const ui::MouseUp&, ui::Window& w, ui::App& a) { (*action)(w, a); })
      .on_bounds(std::move(record_bounds));
  return row;
}

ui::Div menu_custom_choice(MenuNavState& nav, ui::Div row, std::string label, bool selected, PickAction pick) {
  if (selected) {
    // Has to come before menu_items(), which registers the row and would push the next index one
    // too far. The first selected row wins.
    if (!nav.current_row) nav.current_row = next_row(nav);
    row.bg(current_theme().accent_active);
  }
  return menu_items(nav, std::move(row), false, std::move(pick), std::move(label));
}

// In a narrow menu the label keeps its width and the detail is cut. The label is copied into the
// row first and moved last, as the accessible name.
ui::Div menu_choice(MenuNavState& nav, ui::ElementId id, std::string label, std::string detail, bool selected,
                    PickAction pick) {
  const Theme theme = current_theme();
  ui::Div row = menu_row(std::move(id));
  row.child(ui::div().flex_shrink_0().child(label))
      .child(ui::div().min_w(ui::px(0)).truncate().text_color(theme.fg_1).text_size(spx(12)).child(std::move(detail)));
  return menu_custom_choice(nav, std::move(row), std::move(label), selected, std::move(pick));
}

// Not registered with any menu state; a caller that wants it picked by keys passes it on to
// menu_items().
ui::Div menu_item_with_icon(ui::ElementId id, std::string label, std::optional<std::string_view> icon, ui::Rgba colour) {
  ui::Div item;
  item.id(std::move(id))
      .flex_row()
      .items_center()
      .gap(ui::rems(0.125f))
      .h(spx(22))
      .padding_x(ui::rems(0.375f))
      .rounded(rem_px(0.375f))
      .cursor_pointer()
      .text_size(spx(12))
      .text_color(colour)
      .child(std::move(label));
  if (icon) item.child(render_icon(*icon, colour).size(spx(12)));
  return menu_row_hover(std::move(item));
}

// Takes no index, so the keys step over it, as they do over separators, the search row and info
// rows.
ui::Div menu_heading(std::string text) {
  ui::Div heading;
  heading.access({.role = ui::AccessRole::Heading})
      .h(spx(26))
      .flex_shrink_0()
      .padding_x(ui::rems(0.5f))
      .flex_row()
      .items_center()
      .text_size(spx(11))
      .text_color(current_theme().fg_2)
      .child(std::move(text));
  return heading;
}

// The line stays 1 px thick at any UI scale, unlike its margins' neighbours sized with spx().
ui::Div menu_separator() {
  ui::Div line;
  line.access({.role = ui::AccessRole::Separator})
      .h(ui::px(1))
      .flex_shrink_0()
      .my(ui::rems(0.25f))
      .bg(current_theme().line);
  return line;
}

// The zero minimum width lets the input shrink below the width of its text.
ui::Div menu_search_row(ui::AnyElement input) {
  ui::Div row;
  row.h(spx(26))
      .flex_shrink_0()
      .padding_x(ui::rems(0.5f))
      .flex_row()
      .items_center()
      .child(ui::div().flex_1().min_w(ui::px(0)).text_size(spx(13)).child(std::move(input)));
  return row;
}

ui::Div menu_danger_item(MenuNavState& nav, ui::ElementId id, std::string label, PickAction pick) {
  ui::Div row = menu_row(std::move(id));
  row.text_color(current_theme().error).child(label);
  return menu_items(nav, std::move(row), false, std::move(pick), std::move(label));
}

// Replaces the hand cursor that menu_row() sets, since there is nothing to click.
ui::Div menu_info_row(ui::ElementId id, std::string text) {
  ui::Div row = menu_row(std::move(id));
  row.cursor(ui::CursorStyle::Arrow).text_color(current_theme().fg_2).child(std::move(text));
  return row;
}

std::vector<std::size_t> menu_axis_items(const MenuNavState& nav, bool horizontal) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < nav.rows.size(); ++i) {
    if (nav.rows[i].horizontal == horizontal) out.push_back(i);
  }
  return out;
}

// Moves along one axis and wraps at both ends. The start is the highlight, else the first match,
// else the current row; if none of them lies on this axis, a forward move takes the first item and
// a backward one the last. Returns false, changing nothing, when the axis has no items.
bool menu_move(MenuNavState& nav, int delta, bool horizontal, ui::Window& window) {
  const auto axis = menu_axis_items(nav, horizontal);
  if (axis.empty()) return false;
  std::optional<std::size_t> start = nav.highlighted ? nav.highlighted : nav.first_match;
  if (!start || *start >= nav.rows.size()) start = nav.current_row;
  std::size_t next = delta > 0 ? axis.front() : axis.back();
  if (start) {
    if (auto at = std::ranges::find(axis, *start); at != axis.end()) {
      const auto n = std::ptrdiff_t(axis.size());
      const auto p = at - axis.begin();
      // In C++ the remainder of a negative number is negative, hence the added n: from 0 of 4
      // items, a step of -1 gives (-1 + 4) % 4 = 3.
      next = axis[std::size_t(((p + delta) % n + n) % n)];
    }
  }
  nav.highlighted = next;
  // Marks the highlight as made by the keys, so the pointer leaving the panel does not clear it.
  nav.mouse_highlight = false;
  const MenuRowRecord& row = nav.rows[next];
  // A row not laid out yet is highlighted without scrolling.
  if (row.has_bounds) {
    const float margin = scaled(4);
    const float top = row.top - margin, bottom = row.bottom + margin;
    ui::Point offset = row.scroll.offset();
    const float visible = row.scroll.viewport().size.height;
    // Scrolls just far enough. At scale 1, in a 200 px area at offset 0, a row from 208 to 234 has
    // its bottom at 238 with the margin, so the offset becomes 38.
    if (top < offset.y) offset.y = top;
    else if (bottom > offset.y + visible) offset.y = bottom - visible;
    row.scroll.set_offset(offset);
  }
  window.refresh_all_views();
  return true;
}

// Unlike a move, a pick does not fall back to the current row: with neither a highlight nor a
// first match it returns false.
bool menu_pick(MenuNavState& nav, ui::Window& window, ui::App& app) {
  const std::optional<std::size_t> target = nav.highlighted ? nav.highlighted : nav.first_match;
  if (!target || *target >= nav.rows.size()) return false;
  if (const MenuRowRecord& row = nav.rows[*target]; !row.pick && row.build) {
    // A long run's row not built this frame: built now for its action.
    const auto build = row.build;
    // Makes the builder fill in the existing record; otherwise it would append a second row and
    // this one would stay without an action.
    nav.building = *target;
    (void)(*build)(row.run_index, nav);
    nav.building.reset();
  }
  // The action may close the menu, and with it these rows.
  const auto action = nav.rows[*target].pick;
  // Still empty if the builder registered no row.
  if (!action) return false;
  (*action)(window, app);
  return true;
}

}  // namespace velmoran::desktop::widgets
