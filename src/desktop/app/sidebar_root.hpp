#pragma once

// The root's side of the sidebar and the list pages (velmoran.cpp): the
// hooks their controls call, made once, and the frame they draw from.

#include <memory>

#include "desktop/lists/sidebar_parts.hpp"

namespace velmoran::desktop::app {

// The hooks as the root fills them, once.
std::shared_ptr<const lists::ListsHooks> make_lists_hooks(lists::Root root);
// The frame as the root has it now.
lists::ListsFrame lists_frame(Velmoran& root, shell::RootCx& cx);
// The Projects page; the add-project dialog too when there is no project.
void show_projects(Velmoran& root, ui::Window* window, shell::RootCx& cx);

}  // namespace velmoran::desktop::app
