#pragma once

// The root's side of the sidebar, the list pages and the add-project dialog
// (lists_root.cpp): the panes made with the handles they read, what they
// ask routed, and the view the root lends them each frame.

#include "desktop/app/velmoran.hpp"
#include "desktop/lists/sidebar_parts.hpp"

namespace velmoran::desktop::app {

// The three panes, made once with the shared state, one another's handles
// and the root's focus; the root routes what the lists ask and redraws as
// any of them changes.
void make_lists_panes(Velmoran& root, RootCx& cx);
// The view the root lends them this frame.
lists::ListsView lists_view(const Velmoran& root, ui::App& app);
// How a part outside the lists reaches them from its own controls.
lists::ListsReach lists_reach(const Velmoran& root);
// The Projects page; the add-project dialog too when there is no project.
void show_projects(Velmoran& root, ui::Window* window, RootCx& cx);

}  // namespace velmoran::desktop::app
