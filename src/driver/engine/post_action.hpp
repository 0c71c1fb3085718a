#pragma once

// The stage every tool call ends in, on both entries of the engine: after a
// single action on the fast path it reads the acted-on window once more and
// folds what changed into the action's result; then it attaches the
// recovery hint and the run_steps nudge.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/engine/pipeline.hpp"
#include "driver/engine/recovery_hint.hpp"
#include "driver/policy/permission_policy.hpp"

namespace quv::engine {

using policy::canonical_tool_name;
// The single actions whose window is read again after them.
bool is_post_action_tool(std::string_view canonical);

// The window a single action on the fast path reads again.
struct ObservationTarget {
  std::int32_t pid = 0;
  std::uint64_t window_id = 0;
};

// The stage for one call: what it takes from the call before the arguments
// go to the tool, and what it does with the result. An entry that runs the
// pipeline in its own frame uses it directly; the window is read again in a
// frame of its own, only after a fast-path action.
class PostAction {
 public:
  // What the stage asks of the tool by its name (the pipeline has it from
  // the tool's registration; none for a tool the runtime does not have).
  struct ToolFacts {
    bool single_action = false;  // is_post_action_tool
    bool streaked = false;       // counts_in_streaks
  };
  // The stage keeps a view of `name`, which must outlive it. Inline, as every
  // call makes one.
  PostAction(const CallScope& scope, std::string_view name, const boost::json::value& arguments, ToolFacts facts)
      : hints_(arguments),
        inside_batch_(scope.options.step_pacing.has_value()),
        streaked_(facts.streaked),
        canonical_(canonical_tool_name(name)) {
    if (!inside_batch_ && facts.single_action) observe(scope, arguments);
  }
  // The call succeeded and its window is to be read again.
  [[nodiscard]] bool rereads(const ToolResult& result) const { return observed_ && !result.error(); }
  // Reads the window again and folds what changed into the result.
  boost::asio::awaitable<void> fold_reread(CallScope& scope, ToolResult& result) const;
  // The recovery hint and the run_steps nudge. Inline: a plain success of a
  // tool outside the streaks, most calls, has neither.
  void finish(ToolResult& result) const {
    if (streaked_ || result.error() || result.structured) explain(result);
  }

 private:
  // A single action outside a batch: the window to read again, on the fast
  // path.
  void observe(const CallScope& scope, const boost::json::value& arguments);
  void explain(ToolResult& result) const;

  TakenTargetHints hints_;
  bool inside_batch_ = false;
  bool streaked_ = false;
  std::string_view canonical_;  // a view of the call's name, which outlives the stage
  std::optional<ObservationTarget> observed_;
};

// Runs the call through the pipeline under the name it was made with, then
// shapes its result.
boost::asio::awaitable<ToolResult> call_tool_with_post_action(CallScope& scope, std::string name,
                                                              boost::json::value arguments);

}  // namespace quv::engine
