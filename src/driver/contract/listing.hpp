#pragma once

// The tool list document agents receive: every registered tool the two
// permission policies let through, in registration order, with its
// description (and a pointer into the guide or a deprecation notice), its
// live input document, hints, capability ids, risk profile and, where the
// contract publishes one, its output document.
//
// The policies come from the driver's policy library (the same ones every
// call is checked against); the risk profiles and the enforcement adapters
// belong to the authorization subsystem. The listing takes them from its
// context.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.hpp"
#include "driver/contract/capabilities.hpp"
#include "driver/contract/descriptors.hpp"
#include "driver/policy/permission_policy.hpp"

namespace quv::contract {

// ---- what the listing reads ----

enum class RiskClass : std::uint8_t { r0, r1, r2, r3, r4, unclassified };
constexpr auto json_enum(RiskClass) {
  return velmoran::json::EnumSpec<RiskClass, 6>{{"r0", "r1", "r2", "r3", "r4", "unclassified"}};
}
enum class RiskEnforcement : std::uint8_t { active, metadata_only, not_exposed };

struct ToolRiskProfile {
  RiskClass risk_class = RiskClass::unclassified;
  RiskEnforcement enforcement = RiskEnforcement::metadata_only;
  bool operation_sensitive = false;
};

// The registered tools: their names in registration order, and the live
// descriptor of a name (its input document patched, as calls are judged
// against it; none for a name without a tool object).
struct ToolTableView {
  const std::vector<std::string>& names;
  std::function<const DriverToolDescriptor*(std::string_view)> descriptor;
};

struct ListingContext {
  // The managed and user policies; a tool is listed when both list it.
  const policy::PolicySlots& policies;
  std::function<ToolRiskProfile(std::string_view)> risk_profile;
  std::function<boost::json::value()> enforcement_adapters;
  std::function<std::vector<std::string>(std::string_view)> capability_ids =
      &capability_for_tool;
};

// ---- the listing ----

// A tool's capability ids: `ids`, the ones its name gives, with what its
// input document offers added (delivery modes, scroll coordinates).
std::vector<std::string> tool_capabilities(std::string_view tool, const boost::json::value& input_schema,
                                           std::vector<std::string> ids);
// {"class":...,"enforcement":...,"operation_sensitive":...,"version":"1"}.
boost::json::object risk_document(const ToolRiskProfile& risk);

// The entries, in registration order. A policy that failed to load hides
// every tool, with one warning per tool.
std::vector<boost::json::object> list_tools_for_caller(const ToolTableView& table,
                                                       const ListingContext& context);

// {"capability_version":"1","enforcement_adapters":...,"schema_version":"1","tools":[...]}.
boost::json::value tool_list_document(const ToolTableView& table, const ListingContext& context);

}  // namespace quv::contract
