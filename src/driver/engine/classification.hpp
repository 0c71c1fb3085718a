#pragma once

// A call's protected classes and risk profile as the engine keeps them with
// the call: authorization's classification of the canonical tool name. A
// name the reviewed risk map does not know is unclassified, and the engine
// admits no unclassified call.

#include <boost/json/value.hpp>

#include <string_view>

#include "driver/authorization/classification.hpp"

namespace quv::engine {

using authorization::CallRiskProfile;
using contract::RiskClass;

using Classification = authorization::CallClassification;

// The classes and the profile of one call; "run_actions" and
// "type_text_chars" are read as the tools they name. An unclassified tool
// has no classes.
Classification classify_call(std::string_view tool, const boost::json::value& arguments);

// What a tool's listing publishes of its risk: the reviewed map's profile of
// the registered name.
contract::ToolRiskProfile describe_tool_risk(std::string_view tool);

}  // namespace quv::engine
