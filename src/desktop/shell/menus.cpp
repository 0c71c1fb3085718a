/*
 * Keeps the root view's one open menu, tells the root where the focus goes as it closes, and holds
 * the navigation state the rows share. A render calls begin_region_render before its rows
 * register, and the key handlers then act on that same state.
 */
#include "desktop/shell/menus.hpp"

namespace velmoran::desktop::shell {
namespace {

struct NavSlot {
  std::optional<OpenMenu> menu;  // the menu the rows belong to
  widgets::MenuNavState state;
};

NavSlot& nav_slot() {
  static NavSlot slot;
  return slot;
}

template <class A>
void route(ui::Div& root, int delta, bool horizontal) {
  root.on_action<A>([delta, horizontal](const A&, ui::Window& w, ui::App& a) {
    // A delta of 0 stands for the pick key; -1 and 1 are moves.
    const bool handled = delta == 0 ? widgets::menu_pick(menu_nav_state(), w, a)
                                    : widgets::menu_move(menu_nav_state(), delta, horizontal, w);
    if (!handled) w.propagate();
  });
}

}  // namespace

MenuCloseFocus close_focus(const OpenMenu& menu) {
  if (const auto* picker = std::get_if<ModelPickerMenu>(&menu)) {
    return picker->all_models ? MenuCloseFocus::composer : MenuCloseFocus::stays;
  }
  if (std::holds_alternative<BaseMenu>(menu) || std::holds_alternative<TargetMenu>(menu)) return MenuCloseFocus::composer;
  if (std::holds_alternative<GroupMenu>(menu) || std::holds_alternative<LinkList>(menu)) return MenuCloseFocus::root_later;
  return MenuCloseFocus::stays;
}

bool MenuSlot::open_menu(OpenMenu menu) {
  if (dismissed_) return false;
  // The new menu is in place before closed() runs, so a callback that asks for open() sees the new
  // one.
  if (auto before = std::exchange(open_, std::move(menu))) closed(*before);
  return true;
}

bool MenuSlot::close() {
  auto before = std::exchange(open_, std::nullopt);
  if (before) closed(*before);
  return before.has_value();
}

void MenuSlot::outside_press() {
  // Copied before close() empties open_; after a right press nothing is kept, so that press can
  // still open a menu.
  dismissed_ = guards_ ? open_ : std::nullopt;
  close();
}

void MenuSlot::closed(const OpenMenu& menu) const {
  if (const MenuCloseFocus focus = close_focus(menu); focus != MenuCloseFocus::stays && on_close_) on_close_(focus);
}

widgets::MenuNavState& menu_nav_state() { return nav_slot().state; }

void begin_region_render(std::uint8_t view_key, const std::optional<OpenMenu>& open) {
  NavSlot& slot = nav_slot();
  // Compared by value: further frames of the same menu keep their highlight.
  if (slot.menu != open) {
    slot.state.reset();
    slot.menu = open;
  }
  slot.state.begin_view(view_key);
}

void route_menu_keys(ui::Div& root) {
  route<widgets::menu::Up>(root, -1, false);
  route<widgets::menu::Down>(root, 1, false);
  route<widgets::menu::Left>(root, -1, true);
  route<widgets::menu::Right>(root, 1, true);
  route<widgets::menu::Pick>(root, 0, false);
}

}  // namespace velmoran::desktop::shell
