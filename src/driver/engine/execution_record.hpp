#pragma once

// The engine's own record of what an action tool did, derived from the
// tool's structured output when the tool gave none, checked, and projected
// into the public action result the caller sees.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/contract/action_record.hpp"
#include "driver/contract/action_result.hpp"
#include "driver/contract/screen_outputs.hpp"

namespace quv::engine {

struct ToolResult;
struct DeliveryTrace;

using contract::ActionDeliveryMode;
using contract::ActionEffect;
using contract::ActionTransport;
using contract::Evidence;
using contract::EvidenceKind;
using contract::RecordRefusal;
using contract::RecordEscalation;
using contract::EscalationStep;
// What the engine keeps of an action: the contract's action record.
using ExecutionRecord = contract::ActionRecord;

std::string_view transport_name(ActionTransport t);
// The transport of a name `transport_name` gives; none for another name.
std::optional<ActionTransport> transport_named(std::string_view name);
// The public route class of a transport.
contract::ActionRoute route_of(ActionTransport t);

// The name of a broken rule in the outcome-mismatch detail.
std::string_view violation_name(contract::ActionRecordRule rule);

// The record the action tool's output implies, for a tool that gave none;
// none for other tools and for every doubtful output. On a Linux desktop a
// transport the tables name in Windows words takes the Linux one that does
// the same there.
std::optional<ExecutionRecord> derive_action_record(
    std::string_view tool, const boost::json::value& arguments, const boost::json::value& output,
    contract::DesktopPlatform platform = contract::DesktopPlatform::windows);

// Takes into the record the trace the tool kept of its delivery: its
// delivering actuator becomes the transport, each failed try an attempt in
// the record's actual delivery ("unknown" without one) and each hand-over a
// fallback. A name that is no transport is left out.
void take_delivery_trace(ExecutionRecord& record, const DeliveryTrace& trace);

// The public action result of a successful action's record, stored as the
// result's structured content; text items that begin with a check mark are
// reworded after an effect that is not confirmed. The error is the detail of
// the caller's outcome-mismatch result.
std::optional<std::string> project_execution_record(ToolResult& result);

}  // namespace quv::engine
