#include "driver/daemon/worker_options.hpp"

namespace quv::daemon {

sdk::AbiDriverOptions driver_options(const ConfiguredDriverOptions& configured) {
  return {configured.claude_code_compatibility, sdk::AbiRuntimeAuthorizationOptions{configured.authorization}};
}

}  // namespace quv::daemon
