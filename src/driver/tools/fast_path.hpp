#pragma once

// The fast path's member of an action's result: its mode, and the delta of
// the tree re-read folded into the action's own result.

#include <boost/json/value.hpp>

#include "driver/engine/tool.hpp"

namespace quv::tools {

// Stores `delta` in the result's `fast_path` object (made, with the current
// mode, when missing or not an object).
void write_fast_path_delta(engine::ToolResult& result, boost::json::value delta);
// A failed re-read becomes {"error": true}; otherwise its snapshot_id and
// since_status (null when missing) and its content items join the result.
void fold_fast_path_reread(engine::ToolResult& result, engine::ToolResult reread);

}  // namespace quv::tools
