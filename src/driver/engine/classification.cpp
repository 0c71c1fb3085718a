#include "driver/engine/classification.hpp"

#include <algorithm>

#include "driver/policy/permission_policy.hpp"

namespace quv::engine {

bool Classification::has(std::string_view cls) const {
  return std::find(classes.begin(), classes.end(), cls) != classes.end();
}

std::string_view Classification::tier() const { return authorization::risk_class_name(profile.risk_class); }

Classification classify_call(std::string_view requested, const boost::json::value& arguments) {
  return classify_call(authorization::ToolClassifier(policy::policy_tool_name(requested)), arguments);
}

Classification classify_call(const authorization::ToolClassifier& tool, const boost::json::value& arguments) {
  Classification out;
  out.profile = tool.profile(arguments);
  if (out.profile.risk_class == RiskClass::unclassified) return out;
  for (const auto* row : tool.classes(arguments)) out.classes.push_back(row->id);
  return out;
}

contract::ToolRiskProfile describe_tool_risk(std::string_view tool) { return authorization::tool_risk_profile(tool); }

}  // namespace quv::engine
