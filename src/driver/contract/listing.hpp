#pragma once

// The tool list document agents receive: every registered tool the two
// permission policies let through, in registration order, with its
// description (and a pointer into the guide or a deprecation notice), its
// live input document, hints, capability ids, risk profile and, where the
// contract publishes one, its output document.
//
// The policies, the risk profiles and the enforcement adapters belong to
// the authorization subsystem; the listing takes them from its context.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "driver/contract/descriptors.hpp"

namespace quv::contract {

// ---- permission policies ----

// One allow rule: a tool and the argument constraints it is allowed under.
struct ToolAllowRule {
  std::string tool;
  boost::json::value constraints;
};

// A policy compiled into lists: denial wins over an allowance.
struct ListedToolPolicy {
  std::vector<std::string> denied;
  std::vector<std::string> allowed;
  std::vector<ToolAllowRule> rules;
};

// A policy asked about each call: nothing when it allows, else the text of
// its refusal or of its failure to evaluate.
class EvaluatedToolPolicy {
 public:
  virtual ~EvaluatedToolPolicy() = default;
  [[nodiscard]] virtual std::expected<void, std::string> evaluate(
      std::string_view tool, const boost::json::object& arguments) const = 0;
};

struct PolicyNotConfigured {};
struct PolicyFailedToLoad {
  std::string error;
};
using PermissionPolicy = std::variant<PolicyNotConfigured, PolicyFailedToLoad, ListedToolPolicy,
                                      std::shared_ptr<const EvaluatedToolPolicy>>;

// The name a policy decides on: "run_actions" is "run_steps" and
// "type_text_chars" is "type_text"; any other name is its own.
std::string_view policy_tool_name(std::string_view tool);

// ---- what the listing reads ----

enum class RiskClass : std::uint8_t { r0, r1, r2, r3, r4, unclassified };
enum class RiskEnforcement : std::uint8_t { active, metadata_only, not_exposed };

struct ToolRiskProfile {
  RiskClass risk_class = RiskClass::unclassified;
  RiskEnforcement enforcement = RiskEnforcement::metadata_only;
  bool operation_sensitive = false;
};

// The registered tools: their names in registration order, and the
// descriptor of a name (none for a name without a tool object).
struct ToolTableView {
  const std::vector<std::string>& names;
  std::function<const DriverToolDescriptor*(std::string_view)> descriptor;
};

// The capability ids the contract gives a tool; none for a tool it does
// not publish.
std::vector<std::string> contract_capability_ids(std::string_view tool);

struct ListingContext {
  const PermissionPolicy& managed_policy;
  const PermissionPolicy& user_policy;
  std::function<ToolRiskProfile(std::string_view)> risk_profile;
  std::function<boost::json::value()> enforcement_adapters;
  std::function<std::vector<std::string>(std::string_view)> capability_ids =
      &contract_capability_ids;
};

// ---- the listing ----

// The entries, in registration order. A policy that failed to load hides
// every tool, with one warning per tool.
std::vector<boost::json::object> list_tools_for_caller(const ToolTableView& table,
                                                       const ListingContext& context);

// {"capability_version":"1","enforcement_adapters":...,"schema_version":"1","tools":[...]}.
boost::json::value tool_list_document(const ToolTableView& table, const ListingContext& context);

}  // namespace quv::contract
