#include "driver/input/move_cursor.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/async.hpp"
#include "driver/contract/catalogue.hpp"
#include "driver/contract/target.hpp"
#include "driver/contract/typed_inputs.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"
#include "driver/input/tools.hpp"

namespace quv::input {

using boost::json::value;

namespace {

bool desktop_scope(const value& arguments) {
  const auto* o = arguments.if_object();
  const value* scope = o ? o->if_contains("scope") : nullptr;
  return scope && scope->is_string() && scope->get_string() == "desktop";
}

// The agent-cursor route reads a coordinate that is no number as 0.
double lenient_coordinate(const value& arguments, std::string_view key) {
  const auto* o = arguments.if_object();
  const value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_number() ? v->to_number<double>() : 0.0;
}

engine::ToolResult moved(std::string text, engine::ActionTransport transport, const value& arguments) {
  engine::ToolResult r = engine::text_tool_result(std::move(text));
  engine::ExecutionRecord record;
  record.effect = contract::ActionEffect::unverifiable;
  record.transport = transport;
  record.requested_delivery = contract::parse_delivery_mode_scope("move_cursor", arguments);
  record.actual_delivery = contract::ActionDeliveryMode::not_applicable;
  r.execution = std::move(record);
  return r;
}

engine::ToolResult argument_refusal_result(contract::ArgumentRefusal refusal) {
  engine::ToolResult r = engine::tool_error_result(std::move(refusal.message));
  if (refusal.details) r.structured = std::move(*refusal.details);
  return r;
}

}  // namespace

std::int32_t screen_coordinate(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::trunc(v), lo, hi));
}

MoveCursorTool::MoveCursorTool(std::shared_ptr<PointerPlatform> platform,
                               std::optional<boost::asio::any_io_executor> blocking)
    : platform_(std::move(platform)), blocking_(std::move(blocking)) {}

const engine::ToolDescriptor& MoveCursorTool::descriptor() const { return move_cursor_descriptor(); }

boost::asio::awaitable<engine::ToolResult> MoveCursorTool::invoke(const engine::CallScope& scope, value arguments) const {
  if (desktop_scope(arguments)) {
    auto input = contract::parse_move_cursor_args(arguments);
    if (!input) co_return argument_refusal_result(std::move(input.error()));
    auto move = [platform = platform_, x = screen_coordinate(input->x), y = screen_coordinate(input->y)] {
      return platform->set_cursor_pos(x, y);
    };
    std::optional<std::string> failed;
    if (blocking_) {
      auto moved = co_await velmoran::async::run_blocking_checked(*blocking_, "pointer move", std::move(move));
      failed = moved ? std::move(*moved) : std::optional<std::string>(moved.error().message);
    } else {
      failed = move();
    }
    if (failed) co_return engine::tool_error_result(std::move(*failed));
    co_return moved(fmt::format("Moved the OS pointer to ({:.1f}, {:.1f}) (scope:desktop).", input->x, input->y),
                    platform_->pointer_transport(), arguments);
  }
  const double x = lenient_coordinate(arguments, "x");
  const double y = lenient_coordinate(arguments, "y");
  const auto name = engine::session_name_arg(scope);
  if (name) platform_->record_cursor_position(*name, x, y);
  platform_->unpin_cursor(name.value_or(""));
  co_await platform_->animate_cursor_to(name.value_or(""), x, y);
  const std::string_view shown = name ? scope.runtime.public_name(*name) : std::string_view("default");
  co_return moved(fmt::format("Agent cursor '{}' moved to ({:.1f}, {:.1f}).", shown, x, y),
                  engine::ActionTransport::agent_cursor_overlay, arguments);
}

}  // namespace quv::input
