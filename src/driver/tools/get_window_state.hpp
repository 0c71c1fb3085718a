#pragma once

// `get_window_state`: one window's accessibility tree as an outline and as
// records, a grounding screenshot of the same window, and what later
// actions need of it (the snapshot whose element tokens they resolve, the
// capture whose pixels they are scaled against), finished by the
// window-state view.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

#include "base/time.hpp"
#include "driver/desktop/port.hpp"
#include "driver/engine/driver_config.hpp"
#include "driver/engine/tool.hpp"
#include "driver/snapshots/captures.hpp"
#include "driver/snapshots/store.hpp"
#include "driver/tools/window_state_view.hpp"

namespace quv::tools {

struct WindowStateParts {
  // The desktop, connected on first use.
  std::function<std::shared_ptr<desktop::DesktopPort>()> port;
  // The clock of the walk's budget and of both deadlines.
  std::shared_ptr<velmoran::time::Clock> clock;
  boost::asio::any_io_executor blocking;
  std::shared_ptr<snapshots::SnapshotStore> store;
  std::shared_ptr<snapshots::RetainedCaptureRegistry> captures;  // none: no capture is registered
  std::shared_ptr<engine::CaptureSettingsCell> settings;
  // The executable's file name of a process; none when unknown.
  std::function<std::optional<std::string>(std::uint32_t)> app_name;
  ViewStores view{};
};

class GetWindowStateTool final : public engine::DriverTool {
 public:
  explicit GetWindowStateTool(WindowStateParts parts) : parts_(std::move(parts)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override;
  boost::asio::awaitable<engine::ToolResult> invoke(const engine::CallScope& scope,
                                                    boost::json::value arguments) const override;

 private:
  WindowStateParts parts_;
};

const engine::ToolDescriptor& get_window_state_descriptor();

}  // namespace quv::tools
