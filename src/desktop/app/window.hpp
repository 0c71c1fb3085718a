#pragma once

// The application's start: the built-in faces, the quit handler and the
// keystroke log, then the one main window with the root model in it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "desktop/services/connection.hpp"
#include "desktop/services/instance.hpp"
#include "desktop/services/placement.hpp"
#include "ui/app.hpp"
#include "ui/platform.hpp"

namespace velmoran::desktop::app {

struct Launch {
  std::filesystem::path data_dir;    // desktop.db
  std::filesystem::path config_dir;  // hosts.toml
  std::uint16_t port = 7777;         // of the local host's service
  std::optional<services::LocalStarter> local;
  std::optional<std::string> open;  // a folder to open
  // What later launches on the same data folder hand over; none without the listener.
  std::shared_ptr<services::Channel<services::instance::Launch>> launches;
};

// Registers the quit handler and the keystroke log, then opens the window.
// An error stops the program: the cache or the window could not be opened.
Result<void> start_desktop(ui::App& app, Launch launch);

// The window with the root model in it, from the launch's cache, settings and
// stored placement, and each later launch handed to it (velmoran.cpp).
Result<void> open_app_window(ui::App& app, Launch launch);

// What a quit does first: stops the local service's agents and every ssh tunnel.
void stop_on_quit();

// The debug line of a keystroke the window dispatched, with its key contexts;
// only those `keystroke_logged` lets through.
void log_keystroke(const ui::KeystrokeEvent& event, ui::Window& window, ui::App& app);

// Whether a keystroke is worth a line of the log: a shortcut (ctrl, alt or
// super) or a named key that types nothing; never text typed.
bool keystroke_logged(const ui::Keystroke& keystroke);

// The bounds of the default window centred in the primary display's work
// area, and no larger than it (at the origin without one); the work areas
// of the displays when there is a primary one.
services::Rect centred_bounds(const std::vector<ui::Display>& displays);
std::optional<std::vector<services::Rect>> display_rects(const std::vector<ui::Display>& displays);

// The smallest window whose panes still work, or the primary work area where that is smaller.
inline constexpr float kMinimumWidth = 640;
inline constexpr float kMinimumHeight = 480;
ui::Size minimum_window_size(const std::vector<ui::Display>& displays);

}  // namespace velmoran::desktop::app
