#pragma once

// Menus: the floating panel, its rows, and the keyboard and pointer
// navigation every menu shares. Which menu is open, and the one navigation
// state of the process, belong to the app; these builders get the state
// handed to them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/div.hpp"
#include "ui/key_map.hpp"

namespace velmoran::desktop::widgets {

namespace menu {
struct Up {
  static constexpr std::string_view kName = "menu::Up";
};
struct Down {
  static constexpr std::string_view kName = "menu::Down";
};
struct Left {
  static constexpr std::string_view kName = "menu::Left";
};
struct Right {
  static constexpr std::string_view kName = "menu::Right";
};
struct Pick {
  static constexpr std::string_view kName = "menu::Pick";
};
}  // namespace menu

using PickAction = std::function<void(ui::Window&, ui::App&)>;
struct MenuNavState;
// Builds row `index` of a long run of rows, with menu_choice and kin.
using MenuRowBuilder = std::function<ui::Div(std::size_t index, MenuNavState& nav)>;
// What names a row of a long run while it is not built: its id and label.
struct MenuRowName {
  ui::ElementId id;
  std::string label;
};
using MenuRowNamer = std::function<MenuRowName(std::size_t index)>;

struct MenuRowRecord {
  std::shared_ptr<const PickAction> pick;  // none while a long run's row is not built
  ui::ScrollHandle scroll;  // the area it was registered under
  bool has_bounds = false;
  float top = 0, bottom = 0;  // in its scroll area's content, whatever the offset
  bool horizontal = false;    // reached with left and right, not up and down
  // A long run's row: what builds it, for a pick while it is not built.
  std::shared_ptr<const MenuRowBuilder> build;
  std::size_t run_index = 0;
};

inline constexpr std::uint8_t kRootViewKey = 255;
inline constexpr std::uint8_t kNoRowsKey = 254;

// The rows the open menu registered while it was last drawn, and where the
// keys and the pointer are among them.
struct MenuNavState {
  std::optional<std::size_t> highlighted;  // by the keys or the pointer
  std::optional<std::size_t> current_row;  // the current choice: where keys start
  std::optional<std::size_t> first_match;  // first row of a nested list, picked while nothing is highlighted
  std::vector<MenuRowRecord> rows;
  ui::ScrollHandle list_scroll;   // a list nested in the menu: its scroll container tracks it
  ui::ScrollHandle panel_scroll;  // the panel
  std::size_t rows_at_last_panel = 0;
  bool mouse_highlight = false;  // the pointer made the highlight
  bool in_nested_list = false;   // rows registered now live in the nested list
  std::uint8_t frame_key = kRootViewKey;
  std::uint8_t rows_key = kNoRowsKey;
  std::optional<std::size_t> building;  // the long run's row being built: its place in rows

  // Back to the initial values, with fresh scroll handles.
  void reset() { *this = MenuNavState(); }
  // Before a view with this key renders: the rows it registered last
  // frame go, and it registers them again; other views' rows stay.
  void begin_view(std::uint8_t key);
};

// Where a panel attaches to the container of the control that opened it.
struct MenuAnchor {
  enum class Kind : std::uint8_t { AboveLeft, AboveRight, BelowLeft, BelowRight, Beside, AtPoint } kind;
  float trigger_height = 0;  // px before the UI scale, for the two below
  ui::Point point;           // window point, for AtPoint

  static MenuAnchor above_left() { return {Kind::AboveLeft}; }
  static MenuAnchor above_right() { return {Kind::AboveRight}; }
  static MenuAnchor below_left(float height) { return {Kind::BelowLeft, height}; }
  static MenuAnchor below_right(float height) { return {Kind::BelowRight, height}; }
  static MenuAnchor beside() { return {Kind::Beside}; }
  static MenuAnchor at_point(ui::Point p) { return {Kind::AtPoint, 0, p}; }
};

using OutsidePress = std::function<void(ui::Window&, ui::App&)>;

// The panel ("menu") around the children, drawn above everything with its
// corner at the anchor, at most 520 px wide and 60 … 400 px high (times the
// UI scale), kept 8 px inside the window; what is returned is the zero-size
// placeholder the caller puts beside its trigger. A press anywhere outside
// the panel runs outside_press.
ui::AnyElement menu_popup(MenuNavState& nav, MenuAnchor anchor, std::vector<ui::AnyElement> children,
                          OutsidePress outside_press);

// The 26 px row frame that menu rows are built on.
ui::Div menu_row(ui::ElementId id);
// A long run of rows of the standard height, built only where the panel
// shows them (and a row more on each side): count rows, row(i) building
// row i, name(i) naming it while it is not built. Every row is reachable by
// the keys, picked and in the access tree as a row built at once would be;
// `current`, the row of the value in force, is where the keys start.
// Both functions run after the render that gives them (row while the frame
// is drawn, name when the access tree is built), so they own what they read.
ui::AnyElement menu_rows(MenuNavState& nav, ui::ElementId id, std::size_t count, MenuRowBuilder row, MenuRowNamer name,
                         std::optional<std::size_t> current = std::nullopt);
// Registers the row as the next pickable one of the open menu (named by
// label for assistive technology): highlighted in `line` while it is the
// highlight, highlighted by the pointer, picked by a click.
ui::Div menu_items(MenuNavState& nav, ui::Div row, bool horizontal, PickAction pick, std::string label);
// A list nested in the menu, at most max_height px high (times the UI
// scale): the rows registered until end_nested_list live in it, the keys
// scroll it through `list_scroll`, and its first row is picked while
// nothing is highlighted.
ui::Div begin_nested_list(MenuNavState& nav, ui::ElementId id, float max_height);
void end_nested_list(MenuNavState& nav);
// A standard choice: the label, then a muted detail that gives way first;
// filled in `accent_active` when it stands for the value in force.
ui::Div menu_choice(MenuNavState& nav, ui::ElementId id, std::string label, std::string detail, bool selected,
                    PickAction pick);
// A row the caller built, made a choice as menu_choice makes its own.
ui::Div menu_custom_choice(MenuNavState& nav, ui::Div row, std::string label, bool selected, PickAction pick);
// A row that destroys something: its label in `error`.
ui::Div menu_danger_item(MenuNavState& nav, ui::ElementId id, std::string label, PickAction pick);
// A compact item with a label and an optional icon, in one colour.
ui::Div menu_item_with_icon(ui::ElementId id, std::string label, std::optional<std::string_view> icon, ui::Rgba colour);
ui::Div menu_heading(std::string text);
ui::Div menu_separator();
// The row that holds a menu's search field, which takes its whole width.
ui::Div menu_search_row(ui::AnyElement input);
// A row that says something and cannot be picked.
ui::Div menu_info_row(ui::ElementId id, std::string text);

// The positions of this frame's rows on one axis, in order.
std::vector<std::size_t> menu_axis_items(const MenuNavState& nav, bool horizontal);
// Moves the highlight one row along an axis, wrapping at both ends, and
// scrolls it into view; false when the axis has no row (the key goes on).
bool menu_move(MenuNavState& nav, int delta, bool horizontal, ui::Window& window);
// Runs the highlighted row (else the first match); false when there is none.
bool menu_pick(MenuNavState& nav, ui::Window& window, ui::App& app);

}  // namespace velmoran::desktop::widgets
