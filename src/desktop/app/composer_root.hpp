#pragma once

// The root's side of the composer (composer_root.cpp): the pane made with
// the shared state and the main pane it writes to, and what it asks routed.

#include "desktop/app/root_cx.hpp"
#include "desktop/shell/host_routes.hpp"

namespace velmoran::desktop::app {

// Once, as the root is made: the composer, its asks and its changes
// followed for as long as both live.
void make_composer_pane(Velmoran& root, RootCx& cx);

}  // namespace velmoran::desktop::app
