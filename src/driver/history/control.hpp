#pragma once

// The daemon's history_control method: the command line's status, enable,
// disable, pause, resume, flush, list, show and delete. Only the local
// command-line client on a verified connection may call it.

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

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

}  // namespace quv::history
