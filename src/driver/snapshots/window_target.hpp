#pragma once

// Loose window addresses made exact before a window-addressed tool runs: a
// call with an `element_token` and no `pid` gets the pid of the snapshot the
// token names, and a call with only a `pid` gets the window id of that
// process's one eligible top-level window, or a refusal that lists the
// candidates.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/desktop/port.hpp"
#include "driver/engine/tool.hpp"
#include "driver/snapshots/store.hpp"

namespace quv::snapshots {

struct WindowCandidate {
  std::uint64_t window_id = 0;
  std::string title;
  bool is_on_screen = false;
  friend bool operator==(const WindowCandidate&, const WindowCandidate&) = default;
};

// The pid's managed, titled top-level windows, front first, minimised ones
// kept as not on screen; nothing for a pid above 32 bits.
std::vector<WindowCandidate> list_eligible_windows(desktop::DesktopPort& port, std::uint64_t pid);

class WindowTargetTool final : public engine::DecoratedTool {
 public:
  using Lister = std::function<std::vector<WindowCandidate>(std::uint64_t pid)>;
  // The lister runs on `blocking`: it may wait on the window manager.
  WindowTargetTool(std::unique_ptr<engine::DriverTool> inner, Lister lister, std::shared_ptr<SnapshotStore> store,
                   boost::asio::any_io_executor blocking);

  boost::asio::awaitable<engine::ToolResult> invoke(const engine::CallScope& scope,
                                                    boost::json::value arguments) const override;

 private:
  Lister lister_;
  std::shared_ptr<SnapshotStore> store_;
  boost::asio::any_io_executor blocking_;
};

}  // namespace quv::snapshots
