#pragma once

// The authorization status report: one JSON object that tells an operator
// how this driver process is authorized (its startup mode and where it came
// from, the managed switch, both policies, the reviewed risk map and the
// adapter inventory, the environment's capability manifest, and the
// runtime ceiling with the trusted sessions it holds), keys in byte order
// at every level. Reading it changes nothing.

#include <boost/json/value.hpp>

#include <memory>
#include <string>

#include "base/result.hpp"
#include "driver/authorization/ceiling.hpp"
#include "driver/authorization/manifest.hpp"

namespace quv::authorization {

// The process-wide values the report reads.
struct StatusSources {
  velmoran::Result<PermissionMode> mode;
  EnvironmentManifest manifest;
  velmoran::Result<std::shared_ptr<DaemonAuthorizationCeiling>> ceiling;
};

// The process's: its startup mode, its environment's manifest and its
// cached ceiling.
StatusSources process_status_sources();

// Always an object: a failed source shows as a false "valid" flag, a null,
// or its text under "session_authorization_error".
boost::json::value authorization_status_report(const StatusSources& sources = process_status_sources());

}  // namespace quv::authorization
