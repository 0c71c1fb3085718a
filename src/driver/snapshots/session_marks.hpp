#pragma once

// Two process-wide facts about sessions, by session key: whether the text
// observed in a session is to be cleaned of agent-protocol markup (switched
// per call by the engine's caller), and whether its observations come
// through the stdio MCP proxy rather than from a direct client (the last
// call that said which decides). "default" and the empty name are never
// marked.

#include <string_view>

#include "driver/engine/services.hpp"

namespace quv::snapshots {

// Off also forgets the mark, as a session's end does.
void set_sanitizer_mark(std::string_view session, bool on);
[[nodiscard]] bool sanitizer_marked(std::string_view session);

void track_observation_origin(std::string_view session, engine::ObservationOrigin origin);
[[nodiscard]] bool observed_through_proxy(std::string_view session);

}  // namespace quv::snapshots
