#pragma once

// The daemon's history_control method: the command line's status, enable,
// disable, pause, resume, flush, list, show and delete. Only the local
// command-line client on a verified connection may call it.

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.hpp"
#include "driver/history/store.hpp"

namespace quv::history {

inline constexpr int kExitNotEntitled = 77;
inline constexpr int kExitUnknownOperation = 64;

struct ControlReply {
  std::optional<boost::json::value> result;  // on success
  std::string error;                          // the error code otherwise
  int exit_code = 0;
};

// Blocking: run it on a worker thread. `store` is none without admission.
ControlReply history_control(const boost::json::value& args, bool local_cli, bool peer_verified,
                             const std::shared_ptr<HistoryStore>& store);

// The options a daemon was started with, so that `history enable` can
// restart it in the same mode with the preview admitted.
struct DaemonLaunchState {
  std::optional<std::string> permission_mode;
  bool dangerously_bypass_approvals = false;
  std::optional<std::string> capability_manifest;
  bool approve_capability_manifest = false;
  bool no_permissions_gate = false;
  bool no_automation_prompts = false;
  std::vector<std::string> grants;

  static constexpr std::string_view json_name = "DaemonLaunchState";
  static constexpr auto json_fields =
      std::tuple{velmoran::json::required("permission_mode", &DaemonLaunchState::permission_mode),
                 velmoran::json::required("dangerously_bypass_approvals", &DaemonLaunchState::dangerously_bypass_approvals),
                 velmoran::json::required("capability_manifest", &DaemonLaunchState::capability_manifest),
                 velmoran::json::required("approve_capability_manifest", &DaemonLaunchState::approve_capability_manifest),
                 velmoran::json::required("no_permissions_gate", &DaemonLaunchState::no_permissions_gate),
                 velmoran::json::required("no_automation_prompts", &DaemonLaunchState::no_automation_prompts),
                 velmoran::json::required("grants", &DaemonLaunchState::grants)};
};
void record_daemon_launch_state(DaemonLaunchState state);
// The record with exactly its seven keys in field order (absent values
// null), or the
// refusal "history_relaunch_state_requires_local_cli".
ControlReply history_relaunch_state(bool local_cli, bool peer_verified);

}  // namespace quv::history
