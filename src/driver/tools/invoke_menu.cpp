#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/text.hpp"
#include "driver/contract/catalogue.hpp"
#include "driver/contract/inputs.hpp"
#include "driver/desktop/menu_walk.hpp"
#include "driver/engine/execution_record.hpp"
#include "driver/engine/results.hpp"
#include "driver/tools/window_actions.hpp"

namespace quv::tools {

namespace {

using boost::json::object;
using boost::json::value;
using engine::ToolResult;

ToolResult menu_refusal(std::string message, std::string_view code = "menu_path_unavailable") {
  ToolResult r = engine::tool_error_result(message);
  r.structured = object{{"status", "refused"}, {"refusal", object{{"code", code}, {"message", std::move(message)}}}};
  return r;
}

class InvokeMenuTool final : public engine::DriverTool {
 public:
  explicit InvokeMenuTool(input::InputServices s) : s_(std::move(s)) {
    const auto* entry = contract::find_contract_tool("invoke_menu");
    if (!entry) contract::contract_stop("invoke_menu contract");
    descriptor_ = {entry->name, entry->description, entry->input_schema, entry->annotations};
  }
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return descriptor_; }

  boost::asio::awaitable<ToolResult> invoke(const engine::CallScope&, value arguments) const override {
    auto input = contract::read_tool_arguments<contract::InvokeMenuInput>("invoke_menu", std::move(arguments));
    if (!input) co_return engine::argument_refusal_result(std::move(input.error()));
    if (input->path.empty() || input->path.size() > 16) {
      co_return menu_refusal("invoke_menu: path must contain between 1 and 16 segments");
    }
    std::vector<std::string> segments;
    for (std::size_t i = 0; i < input->path.size(); ++i) {
      segments.emplace_back(velmoran::text::trim(input->path[i]));
      if (segments.back().empty()) co_return menu_refusal(fmt::format("invoke_menu: path segment {} is empty", i));
    }
    const bool foreground = input->delivery_mode == contract::InputDeliveryMode::foreground;
    const auto window = input->window_id;
    const auto pid = input->pid;
    auto walk = [this, segments, window, pid, foreground]() -> std::expected<desktop::MenuWalkDone, desktop::MenuWalkRefusal> {
      auto& desktop = s_.desktop();
      auto& port = desktop.port();
      if (!port.window_exists(window)) return std::unexpected(desktop::MenuWalkRefusal{"invoke_menu: window_id is closed, stale, or invalid"});
      if (port.window_pid(window) != pid) return std::unexpected(desktop::MenuWalkRefusal{"invoke_menu: window_id does not belong to pid"});
      return desktop::resolve_and_invoke_menu_path(desktop, segments, window, foreground);
    };
    auto walked = co_await velmoran::async::run_blocking_checked(s_.blocking, "menu walk", std::move(walk));
    if (!walked) co_return menu_refusal("invoke_menu: blocking task failed: " + walked.error().full());
    if (!*walked) {
      auto& refusal = walked->error();
      if (refusal.background_unavailable) co_return menu_refusal(std::move(refusal.message), "background_unavailable");
      co_return menu_refusal(std::move(refusal.message));
    }
    auto& desktop = s_.desktop();
    const bool linux = desktop.port().platform() == desktop::Platform::linux;
    // Windows opens its menus whatever was asked.
    const bool opened = foreground || !linux;
    engine::ExecutionRecord record;
    record.effect = contract::ActionEffect::unverifiable;
    record.transport = linux ? contract::ActionTransport::linux_at_spi_action
                             : contract::ActionTransport::windows_uia_invoke;
    record.requested_delivery = opened ? contract::ActionDeliveryMode::foreground : contract::ActionDeliveryMode::background;
    record.actual_delivery = record.requested_delivery;
    record.evidence.push_back({contract::EvidenceKind::native_api_result,
                               fmt::format("Every menu hop resolved uniquely and {} accepted the final action",
                                           desktop.words().ax_long)});
    record.detail = !opened                 ? "performed in the background without opening a menu or activating the window"
                    : (*walked)->retry_used ? "target activation required a bounded reserved-key foreground-lock retry"
                                            : "target was already foreground or activated without a foreground-lock retry";
    if (contract::check_action_record(record)) contract::contract_stop("invoke_menu record is valid");
    ToolResult r = engine::text_tool_result(
        "Resolved the live native menu path and dispatched its final accessibility action; verify the command's "
        "semantic effect from fresh state.");
    r.execution = std::move(record);
    co_return r;
  }

 private:
  input::InputServices s_;
  engine::ToolDescriptor descriptor_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_invoke_menu_tool(input::InputServices services) {
  return std::make_unique<InvokeMenuTool>(std::move(services));
}

}  // namespace quv::tools
