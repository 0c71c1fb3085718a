#include "driver/contract/health_check.hpp"

namespace quv::contract {

bool CheckData::empty() const {
  return !bundle_identifier && !configured_bundle_identifier && !executable_path && !identity_source && !os_version &&
         !architecture && !error_detail && !parent_process_id && !display_count;
}

CheckResult attach_check_data(CheckResult check, CheckData data) {
  if (!data.empty()) check.data = std::move(data);
  return check;
}

}  // namespace quv::contract
