#pragma once

// The capture body of one event, the event catalogue that `telemetry
// inspect` shows, the in-process send and its exit drain, and the reducers
// that turn free names into closed vocabularies.

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "driver/telemetry/records.hpp"
#include "driver/telemetry/state.hpp"

namespace quv::telemetry {

// The analytics project key and the capture endpoint (without "/capture/"):
// QUV_DRIVER_TELEMETRY_ENDPOINT overrides the shipped address.
std::string_view telemetry_api_key();
std::string telemetry_endpoint();

// The event's own properties with the common ones merged in.
boost::json::object telemetry_event_body(std::string_view event, boost::json::object properties,
                                         const TelemetryIdentity& identity, EntryTransport transport);

// The inspect sample of a catalogued event, or "unknown telemetry event;
// expected one of: …".
velmoran::Result<boost::json::object> telemetry_event_catalog(std::string_view event);

// Consent, then the event to the process's one writer (delivery.hpp), which
// takes the identity, builds the body and sends it; returns at once.
void spawn_telemetry_sender(std::string_view event, boost::json::object properties, EntryTransport transport);
// Waits up to 750 ms for the events still queued or in flight.
void drain_pending_telemetry();

std::string classify_mcp_client_kind(std::optional<std::string_view> name);
std::string cli_command_telemetry_name(std::string_view command);
// The first run of 1 to 4 ASCII digits, else "unknown".
std::string version_major_token(std::optional<std::string_view> text);

// The tool's own name when it has a capability, else "other".
std::string computer_action_of_tool(std::string_view tool);

// "lt_100ms", "100_499ms", "500ms_1_999ms", "2s_9_999ms", "gte_10s".
std::string_view startup_duration_bucket(std::uint64_t ms);

}  // namespace quv::telemetry
