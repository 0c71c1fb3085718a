#pragma once

// Permission policies written in Rego: the modules of one file or folder,
// compiled once into an immutable policy that any number of threads
// evaluate at once, each evaluation with its own input and state. The
// verdict on a call is the value of data.quv.policy.allow for the input
// {"server": "quv-driver", "tool": <name>, "arguments": <arguments>}.
//
// The language: packages and imports (data, input, rego.v1 and
// future.keywords), complete rules with `default` and `else`, partial set
// and object rules, functions, `some`, `every`, `in`, `not`, `with` for
// input and data, comprehensions, unification, comparison, arithmetic and
// set operators, and the built-ins of rego_builtins.cpp. A module imports
// rego.v1 to give `p[x] if …` its newer meaning, an object; without it the
// rule is a partial set. A construct it does not know fails the load,
// naming the construct and its line.

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "driver/policy/policy_decision.hpp"

namespace velmoran::time {
class Clock;
}

namespace quv::policy {

namespace rego {
class Program;
}

// What one evaluation may spend. Agents choose the arguments and listings
// evaluate every tool, so a policy that loops over them must not stall the
// driver: past either limit the evaluation fails, refusing that call only.
struct RegoBudget {
  std::uint64_t steps = 200'000;
  std::chrono::milliseconds time{200};
  const velmoran::time::Clock* clock = nullptr;  // the steady clock when unset
};

using RegoPolicy = rego::Program;

struct RegoModuleText {
  std::string path;  // names the module in messages
  std::string text;
};

// The modules, in order, compiled and probed with an empty tool: a boolean
// or undefined allow builds; any other value, a module that cannot be
// parsed, or a failed probe is the error.
velmoran::Result<std::shared_ptr<const RegoPolicy>> validate_rego_policy(const std::vector<RegoModuleText>& modules,
                                                                         const RegoBudget& budget = {});

// The verdict on one call. Top-level argument members whose names begin
// with "_" are not part of the input.
PolicyDecision evaluate_tool_policy(const RegoPolicy& policy, std::string_view tool, const boost::json::value& arguments,
                                    const RegoBudget& budget = {});

}  // namespace quv::policy
