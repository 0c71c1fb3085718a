#pragma once

// The run_steps tool: reads and checks a whole batch before anything runs,
// folds the reads among its steps into the end-of-batch observation, and
// runs the plan.

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "driver/batch/run.hpp"
#include "driver/engine/registry_slot.hpp"
#include "driver/engine/tool.hpp"

namespace quv::batch {

const engine::ToolDescriptor& run_steps_descriptor();

// The step's read tool (canonical name) and its arguments, when it is one.
std::optional<std::pair<std::string, boost::json::object>> classify_read_step(const boost::json::value& step);

// The batch plan of a run_steps call's arguments under the caller's own
// session label (from the call's scope), or its refusal.
std::expected<BatchPlan, BatchReadError> read_batch(const engine::ToolRegistry& registry,
                                                    const boost::json::value& arguments,
                                                    const BatchServices& services,
                                                    std::optional<std::string_view> session_label);
// The refusal as the call's result.
engine::ToolResult rejection_result(const BatchReadError& error);

struct RunStepsParts {
  std::shared_ptr<engine::ToolRegistrySlot> slot;
  std::shared_ptr<velmoran::time::Clock> clock;
  // The snapshot store's element-token window, when there is a store.
  std::function<std::optional<std::pair<std::int64_t, std::uint64_t>>(const boost::json::value&)> token_window;
  std::function<std::optional<BatchServices::RecentRead>(std::string_view, bool)> recent_read;
};
std::unique_ptr<engine::DriverTool> make_run_steps_tool(RunStepsParts parts);

}  // namespace quv::batch
