#pragma once

// The link menu: what it is for, the rows it offers, and the menu itself
// over the shared state's one open menu.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/app.hpp"
#include "desktop/shell/menus.hpp"
#include "ui/element.hpp"
#include "ui/geometry.hpp"

namespace velmoran::desktop::shell {
struct SharedState;
}  // namespace velmoran::desktop::shell

namespace velmoran::desktop::thread {

// What a link is, as a click reads it (a relative path joined to the thread's folder); none for a blank text or an image.
std::optional<shell::LinkTarget> resolve_link(std::string_view link, const std::optional<std::string>& cwd);
// The heading's text: a thread's link form, else the text itself.
std::string link_heading(const shell::LinkTarget& target);

struct LinkRow {
  std::string id, label, copied, toast;
};
std::vector<LinkRow> link_menu_rows(const shell::LinkTarget& target);

// The link menu's rows for a target, each copying its text with a toast.
void add_link_choices(std::vector<ui::AnyElement>& rows, widgets::MenuNavState& nav, const shell::LinkTarget& target,
                      std::shared_ptr<shell::SharedState> shared);
// Opens the menu at the point when the link resolves (a relative path against cwd).
void open_link_menu(shell::SharedState& shared, const std::string& link, const std::optional<std::string>& cwd, ui::Point at,
                    ui::App& app);
// The menu while it is the open one.
std::optional<ui::AnyElement> render_link_menu(shell::SharedState& shared);

}  // namespace velmoran::desktop::thread
