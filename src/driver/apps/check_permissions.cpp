#include <unistd.h>

#include <fmt/format.h>

#include "base/async.hpp"
#include "driver/apps/permissions.hpp"
#include "driver/apps/tools.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/engine/results.hpp"

namespace quv::apps {

namespace {

namespace asio = boost::asio;
using boost::json::value;
using engine::ToolResult;

// The input's table, for its schema.
struct CheckPermissionsInput {
  std::optional<bool> prompt;
  static constexpr std::string_view json_name = "CheckPermissionsInput";
  static constexpr auto json_rules = contract::kClosedRules;
  static constexpr auto json_fields = std::tuple{contract::optional("prompt", &CheckPermissionsInput::prompt)
                                                     .describe("Ignored: Linux has no permission prompts.")};
};

class CheckPermissionsTool final : public engine::DriverTool {
 public:
  explicit CheckPermissionsTool(AppToolParts parts) : parts_(std::move(parts)) {}

  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override {
    static const engine::ToolDescriptor kDescriptor{
        "check_permissions", "Check required permissions for quv-driver-rs on Linux.",
        contract::input_schema_for<CheckPermissionsInput>(false, contract::EmptyRequired::left_out),
        contract::ToolAnnotations{.read_only = true, .destructive = false, .idempotent = true, .open_world = false}};
    return kDescriptor;
  }

  asio::awaitable<ToolResult> invoke(const engine::CallScope&, value) const override {
    auto desktop = parts_.desktop;
    // The bus and the X server are asked on the blocking pool: either may
    // take long to answer.
    const auto report = co_await velmoran::async::run_blocking(parts_.blocking, [&] {
      auto port = desktop();
      return PermissionReport{linux_integrity_rid(::geteuid()), port->probe_accessibility().has_value(),
                              port->synthetic_input_available(),
                              port->probe_interactive_desktop().window_station_ok};
    });
    ToolResult result = engine::text_tool_result(permission_text(report));
    result.structured = permission_structured(report);
    co_return result;
  }

 private:
  AppToolParts parts_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_check_permissions_tool(AppToolParts parts) {
  return std::make_unique<CheckPermissionsTool>(std::move(parts));
}

}  // namespace quv::apps
