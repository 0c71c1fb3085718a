#include "driver/daemon/worker_options.hpp"

namespace quv::daemon {

sdk::AbiDriverOptions driver_options(const ConfiguredDriverOptions& configured) {
  const RuntimeAuthorizationRecord& record = configured.authorization;
  return {configured.claude_code_compatibility,
          sdk::AbiRuntimeAuthorizationOptions{record.allowed_modes, record.compatibility_mode,
                                              record.compatibility_capability_manifest_path,
                                              record.compatibility_bounded_manifest_path,
                                              record.unrestricted_acknowledged, record.max_session_ttl_seconds,
                                              record.max_idle_ttl_seconds}};
}

}  // namespace quv::daemon
