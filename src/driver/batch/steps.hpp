#pragma once

// Reading one step of a batch before anything runs: its shape ({tool, args},
// {tool, <arguments beside tool>} or {<tool>: args}), the tool's aliases,
// its checks, the batch's session, the element it names, and its arguments
// checked against the tool's live input schema as a direct call would be.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/batch/locate.hpp"
#include "driver/engine/tool.hpp"

namespace quv::batch {

inline constexpr std::array<std::string_view, 10> kBatchableTools = {
    "click", "double_click", "right_click", "set_value", "type_text",
    "press_key", "hotkey", "scroll", "drag", "move_cursor"};
inline constexpr std::array<std::string_view, 7> kReadTools = {
    "get_window_state", "get_desktop_state", "get_browser_state", "get_accessibility_tree",
    "list_windows", "verify_state", "zoom"};
inline constexpr std::size_t kMaxExpect = 4;
inline constexpr std::uint64_t kMaxStepTimeoutMs = 10000;

struct StepAction {
  WindowSelector target;
  ElementLocator locator;
  std::chrono::milliseconds timeout{3000};  // for a named target to appear
  boost::json::object args;
  std::string tool;
};

struct BatchStep {
  std::optional<StepAction> action;  // none for a check-only step
  std::optional<CheckSpec> wait_for;
  std::vector<CheckSpec> expect;
  std::optional<std::string> skipped_read;  // a read between actions, not run

  // The name its report carries.
  [[nodiscard]] std::string name() const;
};

// A refusal before anything runs: of one step (its index from 0), or of the
// batch as a whole.
struct BatchReadError {
  std::optional<std::size_t> step;
  std::string message;
};
BatchReadError labelled_batch_error(std::string_view label, std::string_view message);

std::expected<BatchStep, BatchReadError> parse_step(const engine::ToolRegistry& registry, std::size_t index,
                                                    const boost::json::value& step,
                                                    const std::optional<std::string>& session, bool window_known);

// The tool's live descriptor, when it is registered.
const engine::ToolDescriptor* lookup_tool_descriptor(const engine::ToolRegistry& registry, std::string_view tool);
// The tool's input schema has the property among its "properties".
bool tool_schema_declares(const engine::ToolRegistry& registry, std::string_view tool, std::string_view property);
// The arguments against the tool's live input schema: the first error.
std::optional<std::string> validate_step_arguments(const engine::ToolRegistry& registry, std::string_view tool,
                                                   const boost::json::value& arguments);
// Refuses underscore members and a session other than the batch's; puts
// the batch's session into the arguments.
std::optional<std::string> apply_batch_session(boost::json::object& arguments,
                                               const std::optional<std::string>& session);

}  // namespace quv::batch
