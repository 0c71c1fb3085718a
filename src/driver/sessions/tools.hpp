#pragma once

// The four session tools: start_session creates, confirms or revives a
// session; end_session ends one and reports its cleanup; list_sessions pages
// through the caller's connection's live sessions; get_session describes one.
// Each is stateless over the registry it is given and never waits.

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

#include "driver/contract/session_outputs.hpp"
#include "driver/engine/tool.hpp"
#include "driver/sessions/registry.hpp"

namespace quv::sessions {

// The session a session tool works on: the one the call's `session`
// argument names when it is neither "" nor "default", else the session the
// call runs in by the same rule. The session stage has already read both
// from the arguments into the scope.
std::optional<std::string> session_key_from_arguments(const engine::CallScope& scope);

contract::SessionOutput session_output_from_snapshot(const Registry& registry, SnapshotRow snapshot);

// The tools, in the order they are registered.
std::unique_ptr<engine::DriverTool> make_start_session_tool(Registry& registry);
std::unique_ptr<engine::DriverTool> make_end_session_tool(Registry& registry);
std::unique_ptr<engine::DriverTool> make_list_sessions_tool(Registry& registry);
std::unique_ptr<engine::DriverTool> make_get_session_tool(Registry& registry);

}  // namespace quv::sessions
