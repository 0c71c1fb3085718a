#include "driver/engine/classification.hpp"

#include "driver/policy/permission_policy.hpp"

namespace quv::engine {

Classification classify_call(std::string_view requested, const boost::json::value& arguments) {
  return authorization::ToolClassifier(policy::canonical_tool_name(requested)).classify(arguments);
}

contract::ToolRiskProfile describe_tool_risk(std::string_view tool) { return authorization::tool_risk_profile(tool); }

}  // namespace quv::engine
