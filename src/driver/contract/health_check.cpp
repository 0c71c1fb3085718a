/*
 * Builds two parts of the health report: optional check data, dropped when it says nothing, and
 * the build identity as a record and as JSON.
 */
#include "driver/contract/health_check.hpp"

#include "base/version.hpp"

namespace quv::contract {

// A new field must be tested here too, or data holding only that field would count as empty.
bool CheckData::empty() const {
  return !bundle_identifier && !configured_bundle_identifier && !executable_path && !identity_source && !os_version &&
         !architecture && !error_detail && !parent_process_id && !display_count;
}

CheckResult attach_check_data(CheckResult check, CheckData data) {
  // Data that says nothing leaves whatever `check` already carried.
  if (!data.empty()) check.data = std::move(data);
  return check;
}

BuildInfo build_info() {
  const std::string& digest = velmoran::executable_sha256();
  return {std::string(velmoran::kDriverVersion), std::string(velmoran::build_commit()),
          digest.empty() ? std::nullopt : std::optional<std::string>(digest)};
}

boost::json::object build_info_json(const BuildInfo& info) {
  return {{"exe_sha256", info.exe_sha256.value_or("")}, {"git_sha", info.git_sha}, {"version", info.version}};
}

}  // namespace quv::contract
