#pragma once

// Click and menu-pick handlers that run on the root model, for views drawn
// without its header.

#include <utility>

#include "desktop/app/root_cx.hpp"
#include "desktop/widgets/menu.hpp"
#include "ui/element.hpp"

namespace velmoran::desktop::app {

// f(Velmoran&, ui::Window&, RootCx&) on a click.
template <class F>
auto on_root(ui::WeakEntity<Velmoran> root, F f) {
  return [root = std::move(root), f = std::move(f)](const ui::MouseUp&, ui::Window& w, ui::App& app) {
    (void)app.update(root, [&](Velmoran& v, RootCx& c) { f(v, w, c); });
  };
}

// The same for a menu row's pick.
template <class F>
widgets::PickAction pick_on_root(ui::WeakEntity<Velmoran> root, F f) {
  return [root = std::move(root), f = std::move(f)](ui::Window& w, ui::App& app) {
    (void)app.update(root, [&](Velmoran& v, RootCx& c) { f(v, w, c); });
  };
}

}  // namespace velmoran::desktop::app
