#include "driver/engine/post_action.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

#include "driver/engine/driver_config.hpp"
#include "driver/engine/recovery_hint.hpp"

namespace quv::engine {

using boost::json::object;
using boost::json::value;

bool is_post_action_tool(std::string_view canonical) {
  static constexpr std::string_view kObserved[] = {"click",   "double_click", "right_click", "drag",     "scroll",
                                                   "type_text", "press_key",  "hotkey",      "set_value"};
  return std::find(std::begin(kObserved), std::end(kObserved), canonical) != std::end(kObserved);
}

namespace {

// The window to read after the action: its own pid and window_id, else its
// element token's live snapshot.
std::optional<ObservationTarget> post_action_observation_target(const TakenTargetHints& taken,
                                                                const value& arguments,
                                                                const EngineServices& services) {
  // The low 32 bits, as a signed pid.
  const auto target = [](std::int64_t pid, std::uint64_t window_id) {
    return ObservationTarget{static_cast<std::int32_t>(static_cast<std::uint32_t>(pid)), window_id};
  };
  if (!arguments.is_object()) return std::nullopt;
  const CallTargetHints hints = taken.hints();
  if (hints.own_pid && hints.own_window_id) return target(*hints.own_pid, *hints.own_window_id);
  if (auto window = services.element_token_window(arguments)) return target(window->pid, window->window_id);
  return std::nullopt;
}

}  // namespace

void PostAction::observe(const CallScope& scope, const value& arguments) {
  if (fast_path_mode() == FastPathMode::on) {
    observed_ = post_action_observation_target(hints_, arguments, scope.runtime.services());
  }
}

boost::asio::awaitable<void> PostAction::fold_reread(CallScope& scope, ToolResult& result) const {
  object observe{{"pid", observed_->pid}, {"window_id", observed_->window_id}, {"since", "latest"}};
  if (auto session = hints_.session()) observe["session"] = *session;
  ToolResult observation = co_await call_tool_with_post_action(scope, "get_window_state", std::move(observe));
  scope.runtime.services().fold_window_reread(result, std::move(observation));
}

void PostAction::explain(ToolResult& result) const {
  const CallTargetHints hints = hints_.hints();
  attach_recovery_hint(canonical_, hints, result);
  if (!streaked_) return;
  add_run_steps_nudge(canonical_, hints.session, inside_batch_, hints.own_pid, hints.own_window_id, result);
}

}  // namespace quv::engine
