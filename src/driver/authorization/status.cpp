#include "driver/authorization/status.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdlib>
#include <limits>
#include <variant>

#include "base/json_tree.hpp"
#include "driver/authorization/ceiling.hpp"
#include "driver/authorization/permission.hpp"
#include "driver/authorization/risk.hpp"
#include "driver/policy/loading.hpp"

namespace quv::authorization {

using boost::json::array;
using boost::json::object;
using boost::json::value;

namespace {

array names(const std::vector<std::string_view>& ids) {
  array out;
  for (auto id : ids) out.emplace_back(id);
  return out;
}

void add_policy(object& report, std::string_view prefix, const char* variable, const policy::PolicySlot& slot) {
  const std::string p(prefix);
  const auto* loaded = std::get_if<policy::LoadedPolicy>(&slot);
  report[p + "_policy_configured"] = std::getenv(variable) != nullptr;
  report[p + "_policy_active"] = loaded != nullptr;
  report[p + "_policy_valid"] = !std::holds_alternative<policy::PolicyLoadFailed>(slot);
  report[p + "_policy_sha256"] = loaded ? value(loaded->sha256) : value(nullptr);
}

value manifest_summary(const CapabilityManifest& m) {
  const std::int64_t wall = m.clocks->wall();
  const bool expired = m.expires_at && wall > 0 && *m.expires_at < static_cast<UnixMillis>(wall);
  const bool fits = m.expires_at && *m.expires_at <= std::numeric_limits<std::uint64_t>::max();
  return object{
      {"version", m.version},
      {"sha256", m.digest},
      {"expires_unix_ms", fits ? value(static_cast<std::uint64_t>(*m.expires_at)) : value(nullptr)},
      {"idle_timeout_seconds", m.idle_timeout_seconds ? value(*m.idle_timeout_seconds) : value(nullptr)},
      {"expired", expired},
      {"idle_expired", m.activity->idle_expired.is_set()},
      {"allow_count", m.allowed_tools.size()},
      {"deny_count", m.denied_tools.size()},
      {"ask_count", m.asked_tools.size()},
  };
}

value seconds_or_null(const std::optional<policy::Lifetime>& l) { return l ? value(l->seconds) : value(nullptr); }

void add_ceiling(object& report, const DaemonAuthorizationCeiling& ceiling) {
  array modes;
  // Ascending as text: bounded, standard, unrestricted.
  for (auto mode : {PermissionMode::bounded, PermissionMode::standard, PermissionMode::unrestricted}) {
    if (!ceiling.allowed_modes.contains(mode)) continue;
    if (mode == PermissionMode::unrestricted && !ceiling.unrestricted_acknowledged) continue;
    modes.emplace_back(permission_mode_name(mode));
  }
  std::uint64_t counts[3] = {0, 0, 0};
  {
    std::lock_guard lock(ceiling.contexts_mutex);
    for (const auto& [id, context] : ceiling.contexts) {
      if (!authorization_context_lapsed(*context)) ++counts[static_cast<std::size_t>(context->mode)];
    }
  }
  report["daemon_authorization_ceiling"] = object{
      {"allowed_modes", std::move(modes)},
      {"unrestricted_acknowledged", ceiling.unrestricted_acknowledged},
      {"max_session_ttl_seconds", seconds_or_null(ceiling.max_session_ttl)},
      {"max_idle_ttl_seconds", seconds_or_null(ceiling.max_idle_ttl)},
      {"policy_hashes_bound",
       object{{"user", ceiling.user_policy_sha256.has_value()}, {"managed", ceiling.managed_policy_sha256.has_value()}}},
  };
  report["effective_session_mode_source"] = "process";
  report["session_mode_delegation_enabled"] = ceiling.session_mode_delegation_enabled;
  report["session_mode_delegation_ready"] = false;
  report["session_mode_delegation_blocker"] = "authenticated_action_connection_required";
  report["delegated_session_counts"] =
      object{{"standard", counts[0]}, {"bounded", counts[1]}, {"unrestricted", counts[2]}};
}

}  // namespace

StatusSources process_status_sources() {
  return {permission_mode_from_env(), load_environment_manifest(), runtime_authorization_config()};
}

value authorization_status_report(const StatusSources& sources) {
  const auto& mode = sources.mode;
  object report;
  report["permission_mode"] = mode ? value(permission_mode_name(*mode)) : value(nullptr);
  report["permission_mode_valid"] = mode.has_value();
  report["permission_mode_source"] =
      std::getenv("QUV_DRIVER_PERMISSION_MODE") ? "trusted_startup_configuration" : "built_in_default";
  report["unrestricted_disabled_by_admin"] = unrestricted_disabled_by_admin();
  add_policy(report, "user", "QUV_DRIVER_POLICY_FILE", policy::user_policy());
  add_policy(report, "managed", "QUV_DRIVER_MANAGED_POLICY_FILE", policy::managed_policy());
  report["built_in_ceiling"] = "reviewed_tool_and_risk_map_v1";
  report["risk_metadata_version"] = "1";
  report["active_risk_enforcement"] = names(adapters_with_enforcement(RiskEnforcement::active));
  report["metadata_only_risk_enforcement"] = names(adapters_with_enforcement(RiskEnforcement::metadata_only));
  report["not_exposed_risk_enforcement"] = names(adapters_with_enforcement(RiskEnforcement::not_exposed));
  auto effective = [&](RiskEnforcement state) {
    return mode ? names(adapters_with_effective_enforcement(*mode, state)) : array();
  };
  report["effective_active_risk_enforcement"] = effective(RiskEnforcement::active);
  report["effective_metadata_only_risk_enforcement"] = effective(RiskEnforcement::metadata_only);
  report["effective_not_exposed_risk_enforcement"] = effective(RiskEnforcement::not_exposed);
  report["enforcement_adapters"] = enforcement_adapter_inventory();
  report["authorization_host"] = nullptr;
  report["authorization_host_assurance"] = "unavailable";
  const auto& manifest = sources.manifest;
  const value summary = manifest.manifest ? manifest_summary(*manifest.manifest) : value(nullptr);
  for (std::string_view name : {"capability_manifest", "session_policy"}) {
    const std::string n(name);
    report[n + "_configured"] = capability_manifest_configured();
    report[n + "_approved_at_startup"] = manifest_approval_from_env();
    report[n + "_valid"] = !manifest.error.has_value();
    report[n] = summary;
  }
  const auto& ceiling = sources.ceiling;
  if (ceiling) {
    add_ceiling(report, **ceiling);
  } else {
    report["daemon_authorization_ceiling"] = nullptr;
    report["effective_session_mode_source"] = nullptr;
    report["session_mode_delegation_enabled"] = false;
    report["session_mode_delegation_ready"] = false;
    report["session_mode_delegation_blocker"] = "invalid_startup_authorization";
    report["session_authorization_error"] = ceiling.error().message;
  }
  value out = std::move(report);
  velmoran::json::sort_keys(out);
  return out;
}

}  // namespace quv::authorization
