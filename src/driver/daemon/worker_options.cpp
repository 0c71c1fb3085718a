#include "driver/daemon/worker_options.hpp"

namespace quv::daemon {

authorization::RuntimeAuthorizationOptions authorization_options(const RuntimeAuthorizationRecord& record) {
  authorization::RuntimeAuthorizationOptions options;
  options.allowed_modes = record.allowed_modes;
  options.compatibility_mode = record.compatibility_mode;
  options.compatibility_capability_manifest_path = record.compatibility_capability_manifest_path;
  options.compatibility_bounded_manifest_path = record.compatibility_bounded_manifest_path;
  options.unrestricted_acknowledged = record.unrestricted_acknowledged;
  options.max_session_ttl_seconds = record.max_session_ttl_seconds;
  options.max_idle_ttl_seconds = record.max_idle_ttl_seconds;
  return options;
}

}  // namespace quv::daemon
