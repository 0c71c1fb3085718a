/*
 * Combines the managed and the user slot into one answer, for a call or for a listing. Both entry
 * points first map the tool to its canonical name, then ask each loaded policy through a helper
 * that picks the YAML or the Rego evaluator. Each policy can refuse but not overrule the other,
 * and a slot that is not configured has no say.
 */
#include "driver/policy/permission_policy.hpp"

#include <boost/json/object.hpp>

#include "base/log.hpp"

namespace quv::policy {

using boost::json::value;

namespace {

// Holds a reference, so the slots must outlive it.
struct Labelled {
  const PolicySlot& slot;
  std::string_view label;
};

PolicyDecision decide(const ToolPolicy& policy, std::string_view tool, const value& arguments) {
  if (const auto* yaml = std::get_if<std::shared_ptr<const YamlPolicy>>(&policy)) {
    return decide_yaml_policy(**yaml, tool, arguments);
  }
  return evaluate_tool_policy(*std::get<std::shared_ptr<const RegoPolicy>>(policy), tool, arguments);
}

bool shows(const ToolPolicy& policy, std::string_view tool) {
  if (const auto* yaml = std::get_if<std::shared_ptr<const YamlPolicy>>(&policy)) return yaml_policy_shows(**yaml, tool);
  // Rego has no separate listing query, so the tool is tried with an empty object; a rule that
  // requires some argument value can therefore hide it.
  static const value kNoArguments = boost::json::object{};
  return evaluate_tool_policy(*std::get<std::shared_ptr<const RegoPolicy>>(policy), tool, kNoArguments).allowed();
}

}  // namespace

std::string ToolPolicyVerdict::display() const {
  switch (kind) {
    case Kind::allowed: return text;
    case Kind::denied: return "Permission denied: " + text;
    case Kind::evaluation: return "Policy evaluation error: " + text;
    case Kind::loading: return "Policy loading error: " + text;
  }
  return text;
}

ToolPolicyVerdict check_tool_policies(const PolicySlots& slots, std::string_view tool, const value& arguments) {
  const Labelled order[] = {{slots.managed, "managed"}, {slots.user, "user"}};
  // Both slots are checked before either policy decides, so a user policy that failed to load is
  // reported even when the managed one would deny the call.
  for (const auto& [slot, label] : order) {
    if (const auto* fault = std::get_if<PolicyLoadFailed>(&slot)) {
      return {ToolPolicyVerdict::Kind::loading, std::string(label) + " policy: " + fault->text};
    }
  }
  // The policies never see internal members: both readers pass over the
  // arguments' top-level "_" members, so nothing is copied here.
  const std::string_view name = canonical_tool_name(tool);
  for (const auto& [slot, label] : order) {
    const auto* loaded = std::get_if<LoadedPolicy>(&slot);
    if (!loaded) continue;
    PolicyDecision decision = decide(loaded->compiled, name, arguments);
    if (decision.allowed()) continue;
    // Whatever is neither allowed nor denied counts as an evaluation error, which refuses the call
    // too.
    return {decision.kind == PolicyDecision::Kind::denied ? ToolPolicyVerdict::Kind::denied
                                                           : ToolPolicyVerdict::Kind::evaluation,
            std::string(label) + " policy: " + decision.text};
  }
  return {};
}

bool tool_visible_under_policies(const PolicySlots& slots, std::string_view tool) {
  const std::string_view name = canonical_tool_name(tool);
  for (const PolicySlot* slot : {&slots.managed, &slots.user}) {
    if (const auto* fault = std::get_if<PolicyLoadFailed>(slot)) {
      velmoran::log::warn("quv_driver_core::policy", "permission policy failed to load; listing no tools",
                          {{"error", fault->text}});
      return false;
    }
    const auto* loaded = std::get_if<LoadedPolicy>(slot);
    // A managed policy that hides the tool ends the loop here, before the user slot is looked at
    // or its failure logged.
    if (loaded && !shows(loaded->compiled, name)) return false;
  }
  return true;
}

}  // namespace quv::policy
