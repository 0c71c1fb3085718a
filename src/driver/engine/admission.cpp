#include "driver/engine/admission.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "driver/authorization/manifest_checks.hpp"

namespace quv::engine {

using boost::json::value;

namespace {

using Kind = AdmissionError::Kind;

[[gnu::cold]] AdmissionError denied(std::string message) { return {Kind::denied, std::move(message)}; }

bool names_pid(const value* v, std::int64_t pid) {
  if (!v) return false;
  if (v->is_int64()) return v->get_int64() == pid;
  return v->is_uint64() && pid >= 0 && v->get_uint64() == static_cast<std::uint64_t>(pid);
}

// Most runtimes have no policy: their check would copy the arguments for nothing.
bool configured(const policy::PolicySlots& policies) {
  return !std::holds_alternative<policy::PolicyNotConfigured>(policies.managed) ||
         !std::holds_alternative<policy::PolicyNotConfigured>(policies.user);
}

}  // namespace

bool guards_own_process(std::string_view tool) {
  static constexpr std::array<std::string_view, 18> kTools = {
      "drag",      "page",        "click",        "scroll",       "hotkey",         "kill_app",
      "type_text", "press_key",   "set_value",    "run_steps",    "right_click",    "double_click",
      "verify_state", "bring_to_front", "type_text_chars", "browser_prepare", "get_window_state",
      "get_accessibility_tree"};
  return std::find(kTools.begin(), kTools.end(), tool) != kTools.end();
}

std::optional<AdmissionError> check_call_policies(std::string_view requested, const value& arguments,
                                                  const policy::PolicySlots& policies) {
  if (!configured(policies)) return std::nullopt;
  auto verdict = policy::check_tool_policies(policies, policy::canonical_tool_name(requested), arguments);
  if (verdict.allowed()) return std::nullopt;
  return verdict;
}

[[gnu::hot]] std::expected<Classification, AdmissionError> authorize_tool_call(std::string_view requested, bool guards_own,
                                                                  const authorization::ToolClassifier& classifier,
                                                                  const value& arguments,
                                                                  const AuthorizationContext& authorization,
                                                                  const policy::PolicySlots* policies) {
  const std::string_view tool = policy::canonical_tool_name(requested);
  if (guards_own) {
    const auto* o = arguments.if_object();
    if (o && names_pid(o->if_contains("pid"), ::getpid())) {
      return std::unexpected(denied("Quv Driver refuses operations that target its own authorization process"));
    }
  }
  if (authorization::authorization_context_lapsed(authorization)) {
    return std::unexpected(denied("authorization context expired"));
  }
  if (policies && configured(*policies)) {
    if (auto refused = check_call_policies(tool, arguments, *policies)) return std::unexpected(std::move(*refused));
  }
  Classification classification = classifier.classify(arguments);
  if (classification.profile.risk_class == RiskClass::unclassified) {
    return std::unexpected(denied("tool '" + std::string(tool) + "' has no reviewed risk classification"));
  }
  const auto& manifest = authorization.manifest;
  if (authorization.mode == PermissionMode::bounded && !manifest) {
    return std::unexpected(AdmissionError{Kind::loading, "bounded mode capability manifest is unavailable"});
  }
  if (!manifest) return classification;
  const bool bounded = authorization.mode == PermissionMode::bounded;
  if (auto invalid = authorization::require_bounded_manifest_validity(*manifest, bounded)) {
    return std::unexpected(denied(std::move(*invalid)));
  }
  using authorization::ManifestToolDecision;
  switch (authorization::manifest_tool_decision(*manifest, tool)) {
    case ManifestToolDecision::allowed: break;
    case ManifestToolDecision::denied:
    case ManifestToolDecision::ask:
      return std::unexpected(denied("capability manifest denies tool '" + std::string(tool) + "'"));
    case ManifestToolDecision::outside:
      return std::unexpected(denied("tool '" + std::string(tool) + "' is outside the capability manifest"));
  }
  if (auto outside = authorization::check_manifest_target_scope(*manifest, tool, arguments)) {
    return std::unexpected(denied(std::move(*outside)));
  }
  return classification;
}

}  // namespace quv::engine
