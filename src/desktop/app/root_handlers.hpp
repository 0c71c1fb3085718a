#pragma once

// Click and menu-pick handlers that run on the root model: what every
// control of the root's views hands its element.

#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/menu.hpp"

namespace velmoran::desktop::app {

// f(Velmoran&, ui::Window&, ui::Context<Velmoran>&) on a click.
template <class F>
auto on_root(ui::WeakEntity<Velmoran> root, F f) {
  return [root = std::move(root), f = std::move(f)](const ui::MouseUp&, ui::Window& w, ui::App& app) {
    (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { f(v, w, c); });
  };
}

// The same for a menu row's pick.
template <class F>
widgets::PickAction pick_on_root(ui::WeakEntity<Velmoran> root, F f) {
  return [root = std::move(root), f = std::move(f)](ui::Window& w, ui::App& app) {
    (void)app.update(root, [&](Velmoran& v, ui::Context<Velmoran>& c) { f(v, w, c); });
  };
}

// The archive dialog of a thread, while it is the open menu for this origin.
std::optional<ui::AnyElement> archive_dialog(Velmoran& v, const std::string& host, const protocol::ThreadSummary& t,
                                             std::uint8_t origin, ui::WeakEntity<Velmoran> root);

}  // namespace velmoran::desktop::app
