#include "driver/apps/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "driver/desktop/processes.hpp"
#include "driver/desktop/words.hpp"

namespace quv::apps {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace async = velmoran::async;
namespace log = velmoran::log;
using desktop::TopLevelWindow;

namespace {

constexpr auto kPoll = 200ms;
constexpr std::string_view kFocusTarget = "launch_app.focus_restore";

// The windows of one process, or else those that carry the launch's
// startup id; with the pid that owns them.
Discovered windows_now(desktop::DesktopPort& port, std::uint32_t pid, std::string_view startup_id) {
  auto all = desktop::list_top_level_windows(port);
  Discovered found{pid, {}};
  for (auto& w : all) {
    if (w.pid == pid) found.windows.push_back(w);
  }
  if (!found.windows.empty() || startup_id.empty()) return found;
  for (auto& w : all) {
    if (port.startup_id(w.window) == startup_id) found.windows.push_back(w);
  }
  if (!found.windows.empty() && found.windows.front().pid != 0) found.pid = found.windows.front().pid;
  return found;
}

asio::awaitable<Discovered> poll_once(const DesktopAccess& desktop, std::uint32_t pid, std::string_view startup_id) {
  try {
    auto port = desktop.port;
    co_return co_await async::run_blocking(desktop.blocking, [&] { return windows_now(*port, pid, startup_id); });
  } catch (const std::exception&) {
    co_return Discovered{pid, {}};
  }
}

asio::awaitable<std::vector<desktop::ProcessEntry>> snapshot(const DesktopAccess& desktop) {
  try {
    co_return co_await async::run_blocking(desktop.blocking, [] { return desktop::list_processes(); });
  } catch (const std::exception&) {
    co_return std::vector<desktop::ProcessEntry>{};
  }
}

}  // namespace

bool is_slow_start(std::string_view file) {
  const auto slash = file.find_last_of("\\/");
  const std::string name = velmoran::text::ascii_lower(slash == std::string_view::npos ? file : file.substr(slash + 1));
  return std::ranges::any_of(std::initializer_list<std::string_view>{"gimp", "blender", "inkscape", "krita", "freecad"},
                             [&](std::string_view p) { return name.starts_with(p); });
}

asio::awaitable<Discovered> discover_launched_windows(const DesktopAccess& desktop, std::uint32_t launched_pid,
                                                      std::string file, std::string startup_id) {
  if (launched_pid == 0 && startup_id.empty()) co_return Discovered{};
  for (int i = 0; i < 5; ++i) {
    auto found = co_await poll_once(desktop, launched_pid, std::string_view(startup_id));
    if (!found.windows.empty()) co_return found;
    co_await async::sleep(*desktop.clock, kPoll);
  }
  const bool slow = is_slow_start(file);
  const int budget = slow ? 30 : 3;
  std::unordered_set<std::uint32_t> examined{launched_pid};
  int ticks = 0;
  while (true) {
    const auto processes = co_await snapshot(desktop);
    std::vector<std::uint32_t> candidates;
    for (auto pid : desktop::collect_descendants(processes, launched_pid)) {
      if (examined.insert(pid).second) candidates.push_back(pid);
    }
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
      for (int poll = 0; poll < budget; ++poll) {
        ++ticks;
        auto found = co_await poll_once(desktop, *it, std::string_view(startup_id));
        if (!found.windows.empty()) co_return found;
        co_await async::sleep(*desktop.clock, kPoll);
      }
    }
    if (!slow || ticks > 60) break;
    co_await async::sleep(*desktop.clock, 500ms);
    ticks += 3;
  }
  co_return Discovered{launched_pid, {}};
}

asio::awaitable<void> minimize_launched_windows(const DesktopAccess& desktop, const Discovered& found,
                                                std::set<std::uint32_t> pre_launch_processes) {
  auto port = desktop.port;
  std::set<desktop::WindowId> handled;
  // How many windows were new or minimised now.
  const auto minimize = [&](const std::vector<TopLevelWindow>& windows) -> asio::awaitable<int> {
    int touched = 0;
    for (const auto& w : windows) {
      const auto id = w.window;
      const bool fresh = handled.insert(id).second;
      bool minimised = false;
      try {
        minimised = co_await async::run_blocking(desktop.blocking,
                                                 [&] { return !port->is_minimized(id) && port->minimize_window(id); });
      } catch (const std::exception&) {
      }
      if (fresh || minimised) ++touched;
    }
    co_return touched;
  };
  co_await minimize(found.windows);
  int quiet = 0;
  for (int sweep = 0; sweep < 25; ++sweep) {
    const auto processes = co_await snapshot(desktop);
    const auto tree = desktop::collect_descendants(processes, found.pid);
    const std::unordered_set<std::uint32_t> in_tree(tree.begin(), tree.end());
    int touched = 0;
    for (const auto& p : processes) {
      if (!in_tree.contains(p.pid) || pre_launch_processes.contains(p.pid)) continue;
      auto windows = co_await poll_once(desktop, p.pid, std::string_view());
      touched += co_await minimize(windows.windows);
    }
    if (touched == 0) {
      if (++quiet >= 3 && !handled.empty()) break;
    } else {
      quiet = 0;
    }
    if (sweep + 1 < 25) co_await async::sleep(*desktop.clock, kPoll);
  }
}

asio::awaitable<void> restore_foreground_after_launch(DesktopAccess desktop,
                                                      std::optional<desktop::WindowId> prior_foreground,
                                                      std::uint32_t spawned_pid) {
  const desktop::DesktopWords& words = desktop.port->words();
  if (!prior_foreground) {
    log::write(log::Level::trace, kFocusTarget,
               fmt::format("no prior foreground {} to restore \u2014 skipping", words.window_handle));
    co_return;
  }
  if (spawned_pid == 0) {
    log::write(log::Level::trace, kFocusTarget,
               "no spawned pid captured \u2014 skipping focus-restore guard (no ownership signal)");
    co_return;
  }
  auto port = desktop.port;
  // The start-up wait: until the process shows a first window, at most 1 s.
  for (int i = 0; i < 10; ++i) {
    bool shown = false;
    try {
      shown = co_await async::run_blocking(
          desktop.blocking, [&] { return !desktop::list_windows_of_process(*port, spawned_pid).empty(); });
    } catch (const std::exception&) {
    }
    if (shown) break;
    co_await async::sleep(*desktop.clock, 100ms);
  }
  const auto deadline = desktop.clock->now() + 3s;
  const auto prior = *prior_foreground;
  while (desktop.clock->now() < deadline) {
    struct Front {
      std::optional<desktop::WindowId> window;
      std::uint32_t owner = 0;
    };
    Front front;
    try {
      front = co_await async::run_blocking(desktop.blocking, [&] {
        Front f{port->foreground_window(), 0};
        if (f.window) f.owner = port->window_pid(*f.window).value_or(0);
        return f;
      });
    } catch (const std::exception&) {
    }
    if (front.window != prior && front.owner == spawned_pid) {
      bool exists = false;
      try {
        exists = co_await async::run_blocking(desktop.blocking, [&] {
          if (!port->window_exists(prior)) return false;
          port->request_foreground(prior);
          return true;
        });
      } catch (const std::exception&) {
      }
      if (!exists) {
        log::write(log::Level::trace, kFocusTarget,
                   fmt::format("prior foreground {} no longer valid \u2014 skipping restore (spawned pid {} owns fg)",
                               words.window_handle, spawned_pid));
        co_return;
      }
      // The request has no answer of its own: the window manager honours
      // it, or a foreground lock leaves it undone, which only the
      // foreground shows.
      bool restored = false;
      for (int i = 0; i < 5 && !restored; ++i) {
        co_await async::sleep(*desktop.clock, 100ms);
        try {
          restored = co_await async::run_blocking(desktop.blocking, [&] { return port->foreground_window() == prior; });
        } catch (const std::exception&) {
        }
      }
      if (restored) {
        log::write(log::Level::debug, kFocusTarget,
                   fmt::format("restored prior foreground {}{:x} after spawned pid {} activated", words.window_hex,
                               prior, spawned_pid));
      } else {
        log::write(log::Level::trace, kFocusTarget,
                   fmt::format("{} \u2014 likely foreground-lock denial; prior {}{:x}, spawned pid {}",
                               words.raise_refused, words.window_hex, prior, spawned_pid));
      }
      co_return;
    }
    co_await async::sleep(*desktop.clock, 100ms);
  }
  log::write(log::Level::trace, kFocusTarget,
             fmt::format("spawned pid {} did not steal foreground within deadline \u2014 no restore needed", spawned_pid));
}

boost::json::array window_entries(const std::vector<TopLevelWindow>& windows) {
  boost::json::array out;
  const auto n = windows.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& w = windows[i];
    out.push_back(boost::json::object{
        {"window_id", w.window},
        {"title", w.title},
        {"bounds", boost::json::object{{"x", w.bounds.x}, {"y", w.bounds.y}, {"width", w.bounds.width},
                                       {"height", w.bounds.height}}},
        {"layer", 0},
        {"z_index", n - 1 - i},
        {"is_on_screen", w.is_on_screen}});
  }
  return out;
}

}  // namespace quv::apps
