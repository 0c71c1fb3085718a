#pragma once

// What follows a launch: the new process's top-level windows found within
// bounded waits (its own, then its descendants', and the window that
// carries the launch's startup id, for apps a bus service started), the
// minimise pass of a minimised launch, and the focus guard that gives the
// front back once if the launched process took it anyway.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "driver/desktop/port.hpp"
#include "driver/desktop/windows.hpp"

namespace quv::apps {

// Where the blocking desktop calls run and what every wait runs on.
struct DesktopAccess {
  std::shared_ptr<desktop::DesktopPort> port;
  boost::asio::any_io_executor blocking;
  std::shared_ptr<velmoran::time::Clock> clock;
};

struct Discovered {
  std::uint32_t pid = 0;
  std::vector<desktop::TopLevelWindow> windows;
};

// An executable whose windows come late (a last path component starting
// gimp, blender, inkscape, krita or freecad).
bool is_slow_start(std::string_view file);

boost::asio::awaitable<Discovered> discover_launched_windows(const DesktopAccess& desktop, std::uint32_t launched_pid,
                                                             std::string file, std::string startup_id);

// Minimises every window of the launch tree that shows up during start-up,
// activating nothing.
boost::asio::awaitable<void> minimize_launched_windows(const DesktopAccess& desktop, const Discovered& found,
                                                       std::set<std::uint32_t> pre_launch_processes);

// Waits up to 1 s for a first window, then watches the front every 100 ms
// for 3 s; when the launched process holds it, asks once for the prior
// window to come back, and logs whether it came.
boost::asio::awaitable<void> restore_foreground_after_launch(DesktopAccess desktop,
                                                             std::optional<desktop::WindowId> prior_foreground,
                                                             std::uint32_t spawned_pid);

// The per-window entries of a result: window_id, title, bounds, layer,
// z_index (the first of n gets n - 1), is_on_screen.
boost::json::array window_entries(const std::vector<desktop::TopLevelWindow>& windows);

}  // namespace quv::apps
