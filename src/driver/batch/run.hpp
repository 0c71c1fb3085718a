#pragma once

// Running a read batch: each step through its phases (wait_for, find,
// action with its retries, expect), the pacing and the 60 s budget between
// steps, the stop at the first failure, the recovery read, the one
// end-of-batch observation and the trailing reads, and the one result.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "driver/batch/search.hpp"
#include "driver/batch/steps.hpp"
#include "driver/engine/services.hpp"
#include "driver/engine/tool.hpp"

namespace quv::batch {

inline constexpr std::chrono::seconds kBatchBudget{60};

// What a batch needs of the driver.
struct BatchServices {
  // The tool registry, for descriptors.
  const engine::ToolRegistry* registry = nullptr;
  // One call by name through the whole pipeline, with the step's pacing.
  std::function<boost::asio::awaitable<engine::ToolResult>(std::string, boost::json::value,
                                                           std::optional<engine::StepPacing>)>
      call;
  std::shared_ptr<velmoran::time::Clock> clock;
  // The window of the snapshot an `element_token` of the arguments names.
  std::function<std::optional<std::pair<std::int64_t, std::uint64_t>>(const boost::json::value&)> token_window;
  // The recent read that made a snapshot (tree text, pid, window id).
  struct RecentRead {
    std::string tree;
    std::int64_t pid = 0;
    std::uint64_t window_id = 0;
  };
  std::function<std::optional<RecentRead>(std::string_view snapshot_id, bool prune)> recent_read;
};

struct BatchPlan {
  WindowSelector default_window;
  std::vector<BatchStep> steps;
  std::vector<std::pair<std::string, boost::json::object>> reads;
  std::optional<std::string> session;
  std::chrono::milliseconds delay{0};
  std::optional<boost::json::object> observe;
  bool foreground_fallback = false;
};

struct StepOutcome {
  std::string line;
  boost::json::object report;
  bool keep_going = true;
};

StepOutcome step_failure_outcome(boost::json::object report, std::size_t index, std::string_view tool,
                                 std::string_view phase, std::string_view code, std::string_view message);

boost::asio::awaitable<StepOutcome> run_step(const BatchStep& step, const BatchServices& services,
                                             LocateContext& context, WindowSelector& default_window,
                                             std::optional<WindowContext>& last_target, std::size_t index,
                                             bool foreground_fallback);

boost::asio::awaitable<engine::ToolResult> run_batch(BatchPlan plan, const BatchServices& services);

// The first line of the first non-blank text item, at most 300 characters
// and "..." when cut.
std::string result_summary_text(const engine::ToolResult& result);
// Completes a read's pid and window_id from the last window; false when it
// has neither and there is no last window.
bool fill_window_target(boost::json::object& arguments, const std::optional<WindowContext>& last);

}  // namespace quv::batch
