#pragma once

// What a call touches, from its tool name and arguments alone: the ordered
// protected classes it must be admitted for, and its risk profile. Pure:
// no state, no locks, no failures.

#include <boost/json/value.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

#include "driver/authorization/risk.hpp"

namespace quv::authorization {

using CallRiskProfile = contract::ToolRiskProfile;

// One tool's classification with its name looked up once: a registry keeps
// one per tool, so a call settles only what its arguments decide.
class ToolClassifier {
 public:
  enum class Rule : std::uint8_t;  // how the arguments refine the name's classification

  explicit ToolClassifier(std::string_view tool);
  // Rows of the class table, without repeats, in the order they are settled.
  [[nodiscard]] std::vector<const ProtectedAdapter*> classes(const boost::json::value& arguments) const;
  // The risk map's profile, refined by the argument rules of the tools that have them.
  [[nodiscard]] CallRiskProfile profile(const boost::json::value& arguments) const;

 private:
  Rule rule_;
  CallRiskProfile named_;  // the risk map's profile of the name alone
};

std::vector<const ProtectedAdapter*> classify_protected_operation(std::string_view tool,
                                                                  const boost::json::value& arguments);
CallRiskProfile call_risk_profile(std::string_view tool, const boost::json::value& arguments);

}  // namespace quv::authorization
