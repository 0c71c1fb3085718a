#include "driver/app/runtime_options.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/authorization/launch_grants.hpp"
#include "driver/authorization/permission.hpp"
#include "driver/history/root.hpp"
#include "driver/runtime/direct_runtime.hpp"

namespace quv::app {

using velmoran::fail;

velmoran::Result<bool> configure_mcp_transport(const std::optional<std::string>& socket, bool direct) {
  const char* embedded = std::getenv("QUV_DRIVER_EMBEDDED");
  const bool is_embedded = embedded && std::strcmp(embedded, "1") == 0;
  if (direct) {
    if (socket) return fail("--direct and --socket are mutually exclusive");
    return true;
  }
  if (is_embedded && !socket) return fail("embedded hosts must provide their private service endpoint with --socket");
  if (socket) return false;
  // An admitted history preview lives in the daemon: the session goes there.
  return !history::history_preview_admitted();
}

velmoran::Result<void> apply_runtime_options(const RuntimeFlags& flags) {
  authorization::apply_serve_authorization_flags({
      .permission_mode = flags.permission_mode,
      .dangerously_bypass_approvals = flags.dangerously_bypass_approvals,
      .capability_manifest = flags.capability_manifest,
      .approve_capability_manifest = flags.approve_capability_manifest,
  });
  // A mode that is an error is reported by the startup check below, after
  // the policies it checks first.
  const auto& mode = authorization::permission_mode_from_env();
  if (mode && !flags.grants.empty() && *mode != authorization::PermissionMode::standard) {
    return fail("--grant is valid only in standard permission mode");
  }
  std::vector<std::string> grants;
  for (const auto& g : flags.grants) {
    if (g.empty()) return fail("launch grant cannot be empty");
    if (g != "existing-profile" && g != "existing_profile") return fail("unknown launch grant '" + g + "'");
    if (grants.empty()) grants.emplace_back("existing_profile");
  }
  if (!authorization::configure_launch_grants(std::move(grants))) return fail("launch grants were already configured");
  // The grants are checked first, so a bad grant is named before a policy
  // that would refuse the start anyway.
  auto trusted = authorization::start_trusted();
  if (!trusted) return std::unexpected(std::move(trusted.error()));
  authorization::warn_if_unrestricted(*trusted, stderr);
  return {};
}

}  // namespace quv::app
