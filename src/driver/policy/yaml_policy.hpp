#pragma once

// A permission policy written in YAML: tools allowed outright, tools allowed
// when their arguments meet constraints, and tools denied. Everything else
// is refused.
//
//   allow:
//     tools: [list_apps]
//     rules:
//       - tool: launch_app
//         constraints:
//           path: {pattern: '^/usr/bin/', max_length: 200}
//   deny: [kill_app]
//
// "allow" may also be one list mixing names and rules, "deny" a mapping with
// "tools". Names are kept and compared exactly as written.

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "driver/policy/pattern.hpp"
#include "driver/policy/policy_decision.hpp"

namespace quv::policy {

// What one argument must be; every check given applies.
struct ArgumentConstraint {
  bool optional = false;  // the argument may be absent
  std::optional<double> min, max;
  std::optional<std::uint64_t> max_length;  // in characters
  std::shared_ptr<const Pattern> pattern;   // must match somewhere in the string
  std::optional<std::vector<boost::json::value>> allowed;
  std::shared_ptr<const ArgumentConstraint> items;  // each element of an array
};

struct YamlRule {
  std::string tool;
  std::map<std::string, ArgumentConstraint, std::less<>> constraints;  // by argument name
};

struct YamlPolicy {
  std::vector<std::string> allow_tools;  // in document order
  std::vector<YamlRule> rules;           // in document order
  std::vector<std::string> deny_tools;   // in document order
};

// The compiled policy, or why the document is refused (its cause chain
// names the reader's or a constraint's fault).
velmoran::Result<YamlPolicy> compile_yaml_policy(std::string_view text);

// The decision on one call, whose arguments have lost their internal members.
PolicyDecision decide_yaml_policy(const YamlPolicy& policy, std::string_view tool, const boost::json::value& arguments);

// The first violation of a value under `path` ("names[1]"), or none.
std::optional<std::string> check_constraint(const ArgumentConstraint& constraint, const std::string& path,
                                            const boost::json::value& value);

// Whether a listing shows the tool: not denied, and allowed by name or named
// by a rule (whose constraints are not looked at).
bool yaml_policy_shows(const YamlPolicy& policy, std::string_view tool);

// JSON equality as policies judge it: integers and non-integers never equal.
bool same_json(const boost::json::value& a, const boost::json::value& b);

}  // namespace quv::policy
