#pragma once

// Whether a call may be admitted at all, before anything of it runs: it may
// not aim at the driver's own process, its authorization must be in force,
// both permission policies must allow it (unless its front end asked them
// already, as the call arrived), its tool must have a reviewed risk
// classification, and a bounded runtime's capability manifest must list the
// tool and the targets the call names.

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "driver/engine/classification.hpp"
#include "driver/engine/services.hpp"
#include "driver/policy/permission_policy.hpp"

namespace quv::engine {

// A denial, a failed policy evaluation, or a policy (or manifest) that is
// not there; `display()` is the refusal's text.
using AdmissionError = policy::ToolPolicyVerdict;

// The tools that may not name the driver's own process as their `pid`.
bool guards_own_process(std::string_view tool);

// The policies' refusal of a call (its tool as the caller named it), else
// nothing.
std::optional<AdmissionError> check_call_policies(std::string_view requested, const boost::json::value& arguments,
                                                  const policy::PolicySlots& policies);

// The call's classification when it is admitted (`guards_own` and
// `classifier` are the tool's); `policies` null when they were asked already.
std::expected<Classification, AdmissionError> authorize_tool_call(std::string_view tool, bool guards_own,
                                                                  const authorization::ToolClassifier& classifier,
                                                                  const boost::json::value& arguments,
                                                                  const AuthorizationContext& authorization,
                                                                  const policy::PolicySlots* policies);

}  // namespace quv::engine
