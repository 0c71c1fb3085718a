#include "driver/sdk/host_options.hpp"

namespace quv::sdk {

velmoran::Result<ResolvedHostOptions> resolve_host_options(const AbiDriverOptions& options) {
  ResolvedHostOptions out;
  out.claude_code_compatibility = options.claude_code_compatibility;
  if (!options.authorization) return out;
  auto resolved = authorization::resolve_runtime_authorization(*options.authorization);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  out.ceiling = std::move(resolved->ceiling);
  out.compatibility_mode = resolved->compatibility_mode;
  out.compatibility_manifest = std::move(resolved->compatibility_manifest);
  return out;
}

velmoran::Result<std::shared_ptr<runtime::DirectRuntime>> configure_host_options(
    const AbiDriverOptions& options, runtime::DirectRuntimeOptions host,
    std::shared_ptr<DriverAuthorizationHost> authorization_host) {
  auto reread = read_abi_driver_options(velmoran::json::write(options));
  if (!reread) return velmoran::fail("invalid configured host options: " + reread.error().message);
  auto resolved = resolve_host_options(*reread);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  host.ceiling = std::move(resolved->ceiling);
  host.compatibility_mode = resolved->compatibility_mode;
  host.compatibility_manifest = std::move(resolved->compatibility_manifest);
  if (authorization_host) host.confirmation_provider = trusted_sdk_authorization_host(std::move(authorization_host));
  return runtime::create_direct_runtime(std::move(host));
}

}  // namespace quv::sdk
