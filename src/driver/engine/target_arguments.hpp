#pragma once

// A call's per-call `target` checked strictly and rewritten into the legacy
// `scope`, `pid` and `window_id` members before anything else reads the
// target, so every later step (admission, consent, the tool) sees the one
// window or desktop the call names.

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

#include "driver/engine/tool.hpp"

namespace quv::engine {

// Takes `target` out of an object's arguments and writes what it names;
// the refusal (code "invalid_action_target") when it is malformed, sent to
// a tool that takes none, or mixed with the legacy members.
std::optional<ToolResult> parse_target_with_legacy_fields(std::string_view tool, boost::json::value& arguments);

}  // namespace quv::engine
