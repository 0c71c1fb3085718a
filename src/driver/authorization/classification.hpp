#pragma once

// What a call touches, from its tool name and arguments alone: the ordered
// protected classes it must be admitted for, and its risk profile. Pure:
// no state, no locks, no failures.

#include <boost/json/value.hpp>

#include <string_view>
#include <vector>

#include "driver/authorization/risk.hpp"

namespace quv::authorization {

using CallRiskProfile = contract::ToolRiskProfile;

// Rows of the class table, without repeats, in the order they are settled.
std::vector<const ProtectedAdapter*> classify_protected_operation(std::string_view tool,
                                                                  const boost::json::value& arguments);
// The risk map's profile, refined by the argument rules of the tools that have them.
CallRiskProfile call_risk_profile(std::string_view tool, const boost::json::value& arguments);

}  // namespace quv::authorization
