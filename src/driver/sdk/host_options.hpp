#pragma once

// A host that runs the driver in its own process gives its authorization
// limits as explicit options; they are checked against the trusted
// environment (policies, mode, manifest variables) before the runtime is
// built, and nothing is built when they disagree.

#include <memory>
#include <optional>

#include "base/result.hpp"
#include "driver/authorization/ceiling.hpp"
#include "driver/runtime/direct_runtime.hpp"
#include "driver/sdk/abi.hpp"
#include "driver/sdk/authorization_host.hpp"

namespace quv::sdk {

// What the runtime builder receives. Without explicit authorization: no
// ceiling, no mode, no manifest (the environment's apply).
struct ResolvedHostOptions {
  std::shared_ptr<authorization::DaemonAuthorizationCeiling> ceiling;
  std::optional<policy::PermissionMode> compatibility_mode;
  std::shared_ptr<const authorization::CapabilityManifest> compatibility_manifest;
  bool claude_code_compatibility = false;
};

// The first conflict's text, or the resolved options.
velmoran::Result<ResolvedHostOptions> resolve_host_options(const AbiDriverOptions& options);

// The options written and read back by the one reader ("invalid configured
// host options: ..."), resolved, then the process's one direct runtime
// built from them and the host's configuration. A host that decides
// protected operations itself gives its `authorization_host`.
velmoran::Result<std::shared_ptr<runtime::DirectRuntime>> configure_host_options(
    const AbiDriverOptions& options, runtime::DirectRuntimeOptions host,
    std::shared_ptr<DriverAuthorizationHost> authorization_host = nullptr);

}  // namespace quv::sdk
