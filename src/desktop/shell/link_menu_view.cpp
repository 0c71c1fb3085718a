// The link menu: opened at the pointer on a link, a thread link or a path,
// it copies what was pointed at and says so with a toast.

#include "desktop/shell/link_menu.hpp"
#include "desktop/shell/shared_state.hpp"
#include "desktop/widgets/menu.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"

namespace velmoran::desktop::thread {

using shell::LinkMenuAt;
using shell::LinkTarget;
using shell::SharedState;
using shell::menu_nav_state;

// Appends to the rows it is given, so a caller's heading stays above the choices.
void add_link_choices(std::vector<ui::AnyElement>& rows, widgets::MenuNavState& nav, const LinkTarget& target,
                      shell::SharedHandle shared) {
  for (auto& row : link_menu_rows(target)) {
    // The click comes after this loop has ended, so the handler keeps its own copies of the text
    // and the toast, and a handle on the shared state.
    rows.emplace_back(widgets::menu_choice(
        nav, ui::ElementId(row.id), row.label, "", false,
        [shared, copied = row.copied, toast = row.toast](ui::Window&, ui::App& app) {
          app.write_to_clipboard(copied);
          shared->menus.close();
          shared->push_toast(toast, std::nullopt, app);
        }));
  }
}

void open_link_menu(SharedState& shared, const std::string& link, const std::optional<std::string>& cwd, ui::Point at,
                    ui::App& app) {
  auto target = resolve_link(link, cwd);
  // A link that resolves to nothing leaves the menu that is open as it was.
  if (!target) return;
  shared.menus.close();
  // The point is part of the menu's value, so the same link opened elsewhere compares as a
  // different menu and its highlight starts afresh.
  shared.open_menu(LinkMenuAt{std::move(*target), at.x, at.y}, app);
}

std::optional<ui::AnyElement> render_link_menu(SharedState& shared) {
  const auto& open = shared.menus.open();
  // Nothing is drawn when no menu is open or when the open one is of another kind.
  const auto* menu = open ? std::get_if<LinkMenuAt>(&*open) : nullptr;
  if (!menu) return std::nullopt;
  const widgets::Theme theme = widgets::current_theme();
  auto& nav = menu_nav_state();
  std::vector<ui::AnyElement> rows;
  // The heading is a plain div that is not given the navigation state, so the keys pass over it;
  // the minimum width of 0 lets a long link truncate.
  rows.emplace_back(ui::div()
                        .flex_none()
                        .h(widgets::spx(26))
                        .padding_x(ui::px(widgets::rem_px(0.5f)))
                        .flex_row()
                        .items_center()
                        .text_size(widgets::spx(11))
                        .text_color(theme.fg_2)
                        .child(ui::div().min_w(ui::px(0)).truncate().child(link_heading(menu->target))));
  add_link_choices(rows, nav, menu->target, shared.shared_from_this());
  return ui::AnyElement(ui::div().absolute().top(ui::px(0)).left(ui::px(0)).child(widgets::menu_popup(
      nav, widgets::MenuAnchor::at_point({menu->x, menu->y}), std::move(rows),
      shell::close_menu_on_outside_press(shared.shared_from_this()))));
}

}  // namespace velmoran::desktop::thread
