#pragma once

// The two agent tools over a store: history_status and history_query.

#include <memory>

#include "driver/engine/tool.hpp"
#include "driver/history/store.hpp"

namespace quv::history {

std::unique_ptr<engine::DriverTool> make_history_status_tool(std::shared_ptr<HistoryStore> store);
std::unique_ptr<engine::DriverTool> make_history_query_tool(std::shared_ptr<HistoryStore> store);

// The arguments of history_query, by key or by position (limit,
// session_id, since_sequence, until_sequence); none when they are invalid.
// Members the engine or the transport adds ("_…", "session") are not the
// caller's and are passed over.
std::optional<HistoryQuery> read_history_query(const boost::json::value& arguments);

// Events as the reads return them: {"events":[…],"metadata_only":true}.
boost::json::value history_events_value(const std::vector<HistoryEvent>& events);

}  // namespace quv::history
