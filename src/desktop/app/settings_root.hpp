#pragma once

// The root's side of Settings (settings_root.cpp): the pane made as an
// entity of its own with the handles it reads, and what it asks routed.

#include <optional>
#include <string>

#include "desktop/app/root_cx.hpp"
#include "desktop/shell/host_routes.hpp"
#include "desktop/shell/settings_state.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::app {

// The pane, before the panes that read its forge sign-in; what it asks is
// routed once, for as long as both live.
void make_settings_pane(Velmoran& v, RootCx& cx);
// Its tabs' inputs; once, as the root is made.
void make_settings_inputs(Velmoran& v, RootCx& cx);
// Settings opened on a tab, on that Settings host when one is given.
void open_settings_on(Velmoran& v, std::optional<std::string> host, shell::SettingsTab tab, ui::Window* window,
                      RootCx& cx);
// Settings on the Proxy tab, of that host when one is given.
void open_proxy_settings(Velmoran& v, std::optional<std::string> host, ui::Window* window, RootCx& cx);

}  // namespace velmoran::desktop::app
