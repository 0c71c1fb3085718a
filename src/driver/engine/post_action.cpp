#include "driver/engine/post_action.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

#include "base/json_integers.hpp"
#include "driver/engine/driver_config.hpp"
#include "driver/engine/recovery_hint.hpp"

namespace quv::engine {

using boost::json::object;
using boost::json::value;

std::string_view canonical_tool_name(std::string_view name) {
  if (name == "run_actions") return "run_steps";
  if (name == "type_text_chars") return "type_text";
  return name;
}

bool is_post_action_tool(std::string_view canonical) {
  static constexpr std::string_view kObserved[] = {"click",   "double_click", "right_click", "drag",     "scroll",
                                                   "type_text", "press_key",  "hotkey",      "set_value"};
  return std::find(std::begin(kObserved), std::end(kObserved), canonical) != std::end(kObserved);
}

std::optional<ObservationTarget> post_action_observation_target(const value& arguments,
                                                                const EngineServices& services) {
  const auto* o = arguments.if_object();
  if (fast_path_mode() != FastPathMode::on || !o) return std::nullopt;
  const auto pid = velmoran::json::signed_integer(o->if_contains("pid"));
  const auto window_id = velmoran::json::unsigned_integer(o->if_contains("window_id"));
  if (pid && window_id) {
    // The low 32 bits, as a signed pid.
    return ObservationTarget{static_cast<std::int32_t>(static_cast<std::uint32_t>(*pid)), *window_id};
  }
  if (auto window = services.element_token_window(arguments)) {
    return ObservationTarget{static_cast<std::int32_t>(static_cast<std::uint32_t>(window->pid)), window->window_id};
  }
  return std::nullopt;
}

boost::asio::awaitable<ToolResult> call_tool_with_post_action(CallScope& scope, std::string name, value arguments) {
  const CallTargetHints hints = read_call_target_hints(arguments);
  const auto* o = arguments.if_object();
  const auto pid = velmoran::json::signed_integer(o ? o->if_contains("pid") : nullptr);
  const auto window_id = velmoran::json::unsigned_integer(o ? o->if_contains("window_id") : nullptr);
  const std::optional<std::string> session = hints.session;
  const bool inside_batch = scope.options.step_pacing.has_value();
  const std::string canonical(canonical_tool_name(name));
  std::optional<ObservationTarget> plan;
  if (!inside_batch && is_post_action_tool(canonical)) {
    plan = post_action_observation_target(arguments, scope.runtime.services());
  }

  ToolResult result = co_await run_tool_pipeline(scope, std::move(name), std::move(arguments));

  if (plan && !result.error()) {
    object observe{{"pid", plan->pid}, {"window_id", plan->window_id}, {"since", "latest"}};
    if (session) observe["session"] = *session;
    ToolResult observation = co_await call_tool_with_post_action(scope, "get_window_state", std::move(observe));
    scope.runtime.services().fold_window_reread(result, std::move(observation));
  }
  attach_recovery_hint(canonical, hints, result);
  add_run_steps_nudge(canonical, session ? std::optional<std::string_view>(*session) : std::nullopt, inside_batch, pid,
                      window_id, result);
  co_return result;
}

}  // namespace quv::engine
