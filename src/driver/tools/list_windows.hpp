#pragma once

// The discovery reads of the desktop: `list_windows` (every top-level
// window with its app's identity, front first) and the deprecated
// `get_accessibility_tree` (the processes and the on-screen windows).

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

#include "driver/desktop/port.hpp"
#include "driver/desktop/processes.hpp"
#include "driver/engine/tool.hpp"

namespace quv::tools {

struct DiscoveryParts {
  std::function<std::shared_ptr<desktop::DesktopPort>()> port;
  boost::asio::any_io_executor blocking;
  std::function<std::vector<desktop::ProcessEntry>()> processes = &desktop::list_processes;
  std::uint32_t own_pid = 0;  // the driver's own windows are never listed
};

class ListWindowsTool final : public engine::DriverTool {
 public:
  explicit ListWindowsTool(DiscoveryParts parts) : parts_(std::move(parts)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override;
  boost::asio::awaitable<engine::ToolResult> invoke(const engine::CallScope& scope,
                                                    boost::json::value arguments) const override;

 private:
  DiscoveryParts parts_;
};

class AccessibilityTreeTool final : public engine::DriverTool {
 public:
  explicit AccessibilityTreeTool(DiscoveryParts parts) : parts_(std::move(parts)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override;
  boost::asio::awaitable<engine::ToolResult> invoke(const engine::CallScope& scope,
                                                    boost::json::value arguments) const override;

 private:
  DiscoveryParts parts_;
};

}  // namespace quv::tools
