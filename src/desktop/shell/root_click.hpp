#pragma once

// Click and menu-pick handlers that run on the root model, for views that
// reach their own model through it (`…_of(root)`) without its header.

#include <utility>

#include "desktop/shell/host_routes.hpp"
#include "desktop/widgets/menu.hpp"
#include "ui/element.hpp"

namespace velmoran::desktop::shell {

// f(Velmoran&, ui::Window&, ui::Context<Velmoran>&) on a click.
template <class F>
auto on_root(ui::WeakEntity<app::Velmoran> root, F f) {
  return [root = std::move(root), f = std::move(f)](const ui::MouseUp&, ui::Window& w, ui::App& app) {
    (void)app.update(root, [&](app::Velmoran& v, RootCx& c) { f(v, w, c); });
  };
}

// The same for a menu row's pick.
template <class F>
widgets::PickAction pick_on_root(ui::WeakEntity<app::Velmoran> root, F f) {
  return [root = std::move(root), f = std::move(f)](ui::Window& w, ui::App& app) {
    (void)app.update(root, [&](app::Velmoran& v, RootCx& c) { f(v, w, c); });
  };
}

}  // namespace velmoran::desktop::shell
