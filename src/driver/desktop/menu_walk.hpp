#pragma once

// Running a command of an application's menu by its labels: each level of
// the path resolved in the window's live accessibility tree, exactly one
// enabled menu element per level, the last one's action done. In the
// background (on Linux) nothing is opened or activated: the items of a
// closed menu that the toolkit lists are acted on as they are. In the
// foreground the window is activated, each intermediate menu opened and
// the tree read again after every hop, and the front given back.

#include <expected>
#include <string>
#include <vector>

#include "driver/desktop/services.hpp"

namespace quv::desktop {

struct MenuWalkDone {
  bool retry_used = false;  // activation took more than one request
};
struct MenuWalkRefusal {
  std::string message;
  bool background_unavailable = false;  // only opening a menu would reach it
};

// `segments` are trimmed and not empty.
std::expected<MenuWalkDone, MenuWalkRefusal> resolve_and_invoke_menu_path(DesktopServices& desktop,
                                                                         const std::vector<std::string>& segments,
                                                                         WindowId window, bool foreground);

}  // namespace quv::desktop
