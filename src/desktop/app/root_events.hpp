#pragma once

// Click and menu-pick handlers that run on the root model: what every
// control of the root's views and of its panes hands its element. They
// need only the root's name, so a pane's view uses them without the root's
// header.

#include "desktop/app/host_routes.hpp"
#include "desktop/widgets/menu.hpp"
#include "ui/platform.hpp"
#include "ui/window.hpp"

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

}  // namespace velmoran::desktop::app
