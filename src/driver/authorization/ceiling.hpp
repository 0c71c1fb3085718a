#pragma once

// The runtime authorization ceiling: which modes sessions may run in,
// whether unrestricted was acknowledged at launch, the longest lifetimes a
// trusted session may ask for, the policy digests it is bound to, and the
// table of live trusted-session contexts, all tied to one random daemon
// generation. Built from the environment (once per runtime, and once for
// the process's readers) or from a host's explicit options.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json_fields.hpp"
#include "base/result.hpp"
#include "driver/authorization/clocks.hpp"
#include "driver/authorization/context.hpp"
#include "driver/policy/env_ceiling.hpp"

namespace quv::authorization {

struct DaemonAuthorizationCeiling : policy::RuntimeAuthorizationCeiling {
  explicit DaemonAuthorizationCeiling(policy::RuntimeAuthorizationCeiling limits)
      : policy::RuntimeAuthorizationCeiling(std::move(limits)) {}

  const Id128 daemon_generation = random_id128();
  mutable std::mutex contexts_mutex;
  // Live trusted-session contexts by action connection; under contexts_mutex.
  std::unordered_map<Id128, std::shared_ptr<AuthorizationContext>, Id128Hash> contexts;
};

// A fresh ceiling for the startup mode, with a generation of its own; or
// the startup mode's or a policy slot's failure text.
velmoran::Result<std::shared_ptr<DaemonAuthorizationCeiling>> build_environment_authorization();

// The process's ceiling, built on first use and kept (its failure too).
velmoran::Result<std::shared_ptr<DaemonAuthorizationCeiling>> runtime_authorization_config();

// Ends every live context of the ceiling and empties its table: a context
// a session still holds lapses from now on.
void revoke_all_authorization_contexts(DaemonAuthorizationCeiling& ceiling);

// The ceiling an embedding host asks for. The host's options and the private
// worker's initialization read it, each as a record of its own name and
// rules over runtime_authorization_fields.
struct RuntimeAuthorizationOptions {
  std::vector<PermissionMode> allowed_modes;
  PermissionMode compatibility_mode = PermissionMode::standard;
  std::optional<std::string> compatibility_capability_manifest_path;
  std::optional<std::string> compatibility_bounded_manifest_path;  // older name of the same path
  bool unrestricted_acknowledged = false;
  std::uint64_t max_session_ttl_seconds = 0;
  std::uint64_t max_idle_ttl_seconds = 0;
  friend bool operator==(const RuntimeAuthorizationOptions&, const RuntimeAuthorizationOptions&) = default;
};

// The options' field table; the mode readers, when given, stand in for the
// plain names (the host's alias of a mode).
constexpr auto runtime_authorization_fields(
    bool (*read_mode)(velmoran::json::View, PermissionMode&, std::string&) = nullptr,
    bool (*read_modes)(velmoran::json::View, std::vector<PermissionMode>&, std::string&) = nullptr) {
  namespace json = velmoran::json;
  using S = RuntimeAuthorizationOptions;
  return std::tuple{
      json::required("allowed_modes", &S::allowed_modes).read_with(read_modes),
      json::required("compatibility_mode", &S::compatibility_mode).read_with(read_mode),
      json::optional("compatibility_capability_manifest_path", &S::compatibility_capability_manifest_path),
      json::optional("compatibility_bounded_manifest_path", &S::compatibility_bounded_manifest_path),
      json::required("unrestricted_acknowledged", &S::unrestricted_acknowledged),
      json::required("max_session_ttl_seconds", &S::max_session_ttl_seconds),
      json::required("max_idle_ttl_seconds", &S::max_idle_ttl_seconds)};
}

// What the explicit options resolve to: the ceiling (delegation on), the
// mode the host claims, and the manifest it approved, read and checked.
struct ExplicitAuthorization {
  std::shared_ptr<DaemonAuthorizationCeiling> ceiling;
  PermissionMode compatibility_mode = PermissionMode::standard;
  std::shared_ptr<const CapabilityManifest> compatibility_manifest;
};

// The ceiling of a runtime configured by its permission mode alone: that
// mode, sessions of at most a day and an hour idle, the policy digests,
// delegation on. Unrestricted needs the launch-time acknowledgement.
velmoran::Result<std::shared_ptr<DaemonAuthorizationCeiling>> default_authorization_ceiling(PermissionMode mode,
                                                                                         bool unrestricted_acknowledged);

// The options checked against the trusted environment (policies, mode,
// managed switch, manifest variables and approval) and against themselves;
// the first conflict's text.
velmoran::Result<ExplicitAuthorization> resolve_runtime_authorization(
    const RuntimeAuthorizationOptions& options, std::shared_ptr<const Clocks> clocks = system_clocks());

}  // namespace quv::authorization
