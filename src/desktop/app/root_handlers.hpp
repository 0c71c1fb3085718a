#pragma once

// What every control of the root's views hands its element: the click
// and pick handlers (root_click.hpp), the archive dialog and the link menu's rows.

#include "desktop/shell/root_click.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/menu.hpp"

namespace velmoran::desktop::app {

// The archive dialog of a thread, while it is the open menu for this origin.
std::optional<ui::AnyElement> archive_dialog(Velmoran& v, const std::string& host, const protocol::ThreadSummary& t,
                                             std::uint8_t origin, ui::WeakEntity<Velmoran> root);

}  // namespace velmoran::desktop::app
