#pragma once

// The health_report tool: whether this driver can work here, in one call.
// It runs the platform's checks at once, judges the whole as ok, degraded
// or failed, and answers a one-screen summary with a stable document. The
// checks are the platform's; the selection, the verdict and the output are
// the tool's.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/contract/health_check.hpp"
#include "driver/engine/tool.hpp"

namespace quv::mcp {

using contract::CheckData;
using contract::CheckResult;
using contract::CheckStatus;

// What the tool is built with. Probes may run concurrently.
class HealthPlatform {
 public:
  virtual ~HealthPlatform() = default;
  [[nodiscard]] virtual std::string_view platform_name() const = 0;
  // The canonical names in report order.
  [[nodiscard]] virtual const std::vector<std::string>& check_names() const = 0;
  virtual boost::asio::awaitable<CheckResult> run_check(std::string name) = 0;
};

boost::json::value check_result_json(const CheckResult& check);

// "ok", "degraded" (a check failed) or "failed" (a core check failed:
// binary_version, platform_supported, session_active); skips never count.
std::string_view health_verdict(const std::vector<CheckResult>& checks);

class HealthReportTool final : public engine::DriverTool {
 public:
  explicit HealthReportTool(std::shared_ptr<HealthPlatform> platform);
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return descriptor_; }
  boost::asio::awaitable<engine::ToolResult> invoke(const engine::CallScope& scope,
                                                    boost::json::value arguments) const override;

 private:
  std::shared_ptr<HealthPlatform> platform_;
  engine::ToolDescriptor descriptor_;
};

}  // namespace quv::mcp
