#pragma once

// The root's views' shared pieces: the handlers that run on the root
// model (root_events.hpp), a thread's archive dialog, the link menu's rows.

#include "desktop/app/root_events.hpp"
#include "desktop/app/velmoran.hpp"
#include "desktop/widgets/menu.hpp"

namespace velmoran::desktop::app {

// The archive dialog of a thread, while it is the open menu for this origin.
std::optional<ui::AnyElement> archive_dialog(Velmoran& v, const std::string& host, const protocol::ThreadSummary& t,
                                             std::uint8_t origin, ui::WeakEntity<Velmoran> root);

// The link menu's rows for a target, each copying its text with a toast.
void add_link_choices(std::vector<ui::AnyElement>& rows, widgets::MenuNavState& nav, const LinkTarget& target,
                      ui::WeakEntity<Velmoran> root);

}  // namespace velmoran::desktop::app
