#pragma once

// What the link menu is for and the rows it offers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/menus.hpp"

namespace velmoran::desktop::app {

// What a link is, as a click reads it (a relative path joined to the thread's folder); none for a blank text or an image.
std::optional<LinkTarget> resolve_link(std::string_view link, const std::optional<std::string>& cwd);
// The heading's text: a thread's link form, else the text itself.
std::string link_heading(const LinkTarget& target);

struct LinkRow {
  std::string id, label, copied, toast;
};
std::vector<LinkRow> link_menu_rows(const LinkTarget& target);

}  // namespace velmoran::desktop::app
