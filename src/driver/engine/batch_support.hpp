#pragma once

// The engine's small readers for batches of steps and the tools around
// them: how a step names its tool, when a step failed on a stale element,
// which located frames are worth a look, and which running app a query
// names.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/engine/tool.hpp"

namespace quv::engine {

// The first text item that is not blank, trimmed.
std::optional<std::string> first_result_text(const ToolResult& result);

// The member names of a `{<tool>: args}` step that may name its tool, in
// byte order: not the reserved members, not a null, and not an empty object
// when the step also has "tool".
std::vector<std::string> step_tool_key_candidates(const boost::json::object& step);

// The step failed because its element reference went stale.
bool is_stale_element_failure(const ToolResult& result);

// The entries whose "frame" has no width or height of zero or less.
std::vector<const boost::json::value*> skip_zero_size_frames(const boost::json::array& entries);

// The app's "name" holds the query, both trimmed and in full lower case.
bool app_name_matches(const boost::json::value& name, std::string_view query);

// The pids, in order, of the running apps whose bundle id equals the query
// (ASCII case aside) or whose name holds it.
std::vector<std::int64_t> find_running_app_pids(const boost::json::array& apps, std::string_view query);

}  // namespace quv::engine
