#include "driver/engine/admission.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

namespace quv::engine {

using boost::json::value;

namespace {

using Kind = AdmissionError::Kind;

AdmissionError denied(std::string message) { return {Kind::denied, std::move(message)}; }

bool names_pid(const value* v, std::int64_t pid) {
  if (!v) return false;
  if (v->is_int64()) return v->get_int64() == pid;
  return v->is_uint64() && pid >= 0 && v->get_uint64() == static_cast<std::uint64_t>(pid);
}

bool lapsed(const AuthorizationContext& authorization, std::int64_t now_ms) {
  return authorization.revoked->load() || (authorization.expires_at_ms && now_ms >= *authorization.expires_at_ms);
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

std::expected<Classification, AdmissionError> authorize_tool_call(std::string_view requested, const value& arguments,
                                                                  const AuthorizationContext& authorization,
                                                                  const policy::PolicySlots& policies,
                                                                  std::int64_t now_ms) {
  const std::string_view tool = policy::policy_tool_name(requested);
  if (guards_own_process(tool)) {
    const auto* o = arguments.if_object();
    if (o && names_pid(o->if_contains("pid"), ::getpid())) {
      return std::unexpected(denied("Quv Driver refuses operations that target its own authorization process"));
    }
  }
  if (lapsed(authorization, now_ms)) return std::unexpected(denied("authorization context expired"));
  // Most runtimes have no policy: their check would copy the arguments for nothing.
  const bool configured = !std::holds_alternative<policy::PolicyNotConfigured>(policies.managed) ||
                          !std::holds_alternative<policy::PolicyNotConfigured>(policies.user);
  if (configured) {
    if (auto verdict = policy::check_tool_policies(policies, tool, arguments); !verdict.allowed()) {
      return std::unexpected(std::move(verdict));
    }
  }
  Classification classification = classify_call(tool, arguments);
  if (classification.risk == RiskClass::unclassified) {
    return std::unexpected(denied("tool '" + std::string(tool) + "' has no reviewed risk classification"));
  }
  const auto& manifest = authorization.manifest;
  if (authorization.mode == PermissionMode::bounded && !manifest) {
    return std::unexpected(AdmissionError{Kind::load_failed, "bounded mode capability manifest is unavailable"});
  }
  if (!manifest) return classification;
  if (authorization.mode == PermissionMode::bounded &&
      (!manifest->lifetime.expires_at_ms || !manifest->lifetime.idle_timeout_ms)) {
    return std::unexpected(denied("bounded mode requires capability manifest expires_after and idle_timeout"));
  }
  if (auto invalid = check_manifest_validity(*manifest, now_ms)) return std::unexpected(denied(std::move(*invalid)));
  switch (manifest_tool_decision(*manifest, tool)) {
    case ManifestToolDecision::allowed: break;
    case ManifestToolDecision::denied:
    case ManifestToolDecision::ask:
      return std::unexpected(denied("capability manifest denies tool '" + std::string(tool) + "'"));
    case ManifestToolDecision::outside:
      return std::unexpected(denied("tool '" + std::string(tool) + "' is outside the capability manifest"));
  }
  if (auto outside = check_manifest_target_scope(*manifest, tool, arguments)) {
    return std::unexpected(denied(std::move(*outside)));
  }
  return classification;
}

std::optional<std::string> authorization_not_in_force(const AuthorizationContext& authorization, std::int64_t now_ms) {
  if (lapsed(authorization, now_ms)) return "authorization context expired";
  if (authorization.manifest) {
    if (auto invalid = check_manifest_validity(*authorization.manifest, now_ms)) return invalid;
  }
  if (authorization.revoked->load()) return "authorization context has been revoked";
  return std::nullopt;
}

}  // namespace quv::engine
