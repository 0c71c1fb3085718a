#include "driver/cursor/overlay/enable_tool.hpp"

#include <fmt/format.h>

#include "driver/contract/catalogue.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/results.hpp"

namespace quv::cursor::overlay {

namespace {

class SetAgentCursorEnabledTool final : public engine::DriverTool {
 public:
  SetAgentCursorEnabledTool(std::shared_ptr<CursorRegistry> registry, CommandPoster post)
      : registry_(std::move(registry)), post_(std::move(post)) {
    const auto* entry = contract::find_contract_tool("set_agent_cursor_enabled");
    if (!entry) contract::contract_stop("canonical contract missing set_agent_cursor_enabled");
    descriptor_ = {entry->name, entry->description, entry->input_schema, entry->annotations};
  }
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return descriptor_; }

  boost::asio::awaitable<engine::ToolResult> invoke(const engine::CallScope&,
                                                    boost::json::value arguments) const override {
    const auto* o = arguments.if_object();
    const auto* enabled = o ? o->if_contains("enabled") : nullptr;
    if (!enabled || !enabled->is_bool()) co_return engine::tool_error_result("Missing required boolean field `enabled`.");
    const auto session = engine::session_name_arg(arguments);
    if (!session) co_return engine::tool_error_result("`session` is required for agent cursor controls.");
    const bool on = enabled->get_bool();
    registry_->set_enabled(*session, on);
    post_(*session, SetEnabled{on});
    engine::ToolResult r = engine::text_tool_result(
        fmt::format("Agent cursor for session '{}' {}.", *session, on ? "enabled" : "disabled"));
    r.structured = boost::json::object{{"session", *session}, {"enabled", on}};
    co_return r;
  }

 private:
  std::shared_ptr<CursorRegistry> registry_;
  CommandPoster post_;
  engine::ToolDescriptor descriptor_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_set_agent_cursor_enabled_tool(std::shared_ptr<CursorRegistry> registry,
                                                                        CommandPoster post) {
  return std::make_unique<SetAgentCursorEnabledTool>(std::move(registry), std::move(post));
}

}  // namespace quv::cursor::overlay
