#pragma once

// The driver's reviewed view of risk: the class of every tool it offers,
// and the fixed table of protected capability classes (the enforcement
// adapters) with the inventory the status report and the tool listing
// write. Compiled in; nothing here changes while the driver runs.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "driver/contract/listing.hpp"
#include "driver/policy/permission_mode.hpp"

namespace quv::authorization {

using contract::RiskClass;
using contract::RiskEnforcement;
using contract::ToolRiskProfile;
using policy::PermissionMode;

// The reviewed class of a tool name, exact and case-sensitive; unclassified
// for every name the driver has not reviewed.
RiskClass tool_risk_class(std::string_view tool);
// Classified: a name a capability manifest may list.
bool is_reviewed_tool(std::string_view tool);
// The class, operation-sensitive for r2 and r3, and active enforcement when
// an exposed adapter covers the tool.
ToolRiskProfile tool_risk_profile(std::string_view tool);

std::string_view risk_class_name(RiskClass risk);
std::string_view risk_enforcement_name(RiskEnforcement enforcement);

enum class ProfileBehaviorClass : std::uint8_t { routine, grant_in_standard, bounded_or_unrestricted, unrestricted_only, denied };
enum class ModeEnforcement : std::uint8_t { allow, deny, require_grant, manifest };

// What the profile class means under a mode.
ModeEnforcement mode_enforcement(ProfileBehaviorClass profile, PermissionMode mode);

// One protected capability class.
struct ProtectedAdapter {
  std::string_view id;
  std::vector<std::string_view> operations;  // a tool, or a tool and a "[...]" note
  RiskEnforcement state = RiskEnforcement::active;
  RiskClass risk_class = RiskClass::unclassified;
  std::string_view resource_kind;
  std::vector<std::string_view> scope_keys;
  std::optional<std::string_view> grant_type;
  std::optional<std::uint64_t> idle_ttl_seconds;
  std::optional<std::uint64_t> absolute_ttl_seconds;
  std::string_view authorization_requirement;
  std::vector<std::string_view> revocation_triggers;
  std::optional<std::string_view> refusal_code;
  std::string_view authorization_source;
  ProfileBehaviorClass profile_behavior_class = ProfileBehaviorClass::denied;
  // The row's state under each mode (standard, bounded, unrestricted).
  [[nodiscard]] RiskEnforcement effective(PermissionMode) const { return state; }
};

// The sixteen rows in their fixed order.
std::span<const ProtectedAdapter> capability_class_table();
const ProtectedAdapter* find_adapter(std::string_view id);
// An active row lists the tool, alone or followed by "[".
bool adapter_covers_tool(std::string_view tool);

// Every row as an object, keys in byte order, in table order.
boost::json::value enforcement_adapter_inventory();
std::vector<std::string_view> adapters_with_enforcement(RiskEnforcement state);
std::vector<std::string_view> adapters_with_effective_enforcement(PermissionMode mode, RiskEnforcement state);

}  // namespace quv::authorization
