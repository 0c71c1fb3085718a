#pragma once

// The tool inventory document as the daemon publishes it: the runtime's
// tool entries (MCP form, camelCase) turned into the daemon's own entries
// (snake_case, the hints flattened), the `list` answer, and the search that
// answers `describe`. Values are copied as they are, never computed.

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace quv::runtime {

// One element of the document's "tools" (any JSON value) as a daemon entry.
boost::json::value daemon_tool_entry(const boost::json::value& element);

// {"capability_version","enforcement_adapters","schema_version","tool_observation_owner":"daemon","tools"}.
boost::json::value daemon_tool_list(const boost::json::value& document);

// {"description","input_schema","name"} of the first entry named exactly
// `name`, or none.
std::optional<boost::json::value> describe_inventory_tool(const boost::json::value& document, std::string_view name);

}  // namespace quv::runtime
