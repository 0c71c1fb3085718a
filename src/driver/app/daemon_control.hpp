#pragma once

// Clients of the per-user daemon that start and stop it: the launch
// (through the log-on entry, or `serve` started detached), and the shutdown
// and restore used by relaunches.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "driver/cli/daemon_client.hpp"
#include "driver/history/control.hpp"
#include "driver/pipe/client.hpp"
#include "driver/sdk/error.hpp"

namespace quv::app {

// The start-up options a client hands on to a daemon it launches: the
// daemon's own relaunch state.
using ServeLaunchOptions = history::DaemonLaunchState;
// No option set: what a plain `serve` (the log-on entry's) runs with.
bool launches_plain(const ServeLaunchOptions& options);

// The arguments of the direct start, after the executable.
std::vector<std::string> serve_arguments(const std::string& socket, const ServeLaunchOptions& options,
                                         bool experimental_history);

// Starts a daemon on the socket and waits until it answers; the log-on
// entry is tried first only for the default socket and a start without
// options or history (it starts a plain `serve`).
std::optional<sdk::LaunchDaemonError> launch_daemon(const std::string& socket, std::uint64_t timeout_secs,
                                                   const ServeLaunchOptions& options, bool experimental_history,
                                                   bool try_autostart);
std::optional<sdk::LaunchDaemonError> launch_daemon_with_grants(const std::string& socket, std::uint64_t timeout_secs,
                                                               std::vector<std::string> grants,
                                                               bool experimental_history);
// Asks the daemon to stop and waits until its socket is gone; success when
// none is there.
velmoran::Result<void> shutdown_daemon(const std::string& socket);
// After a failed relaunch: the admission as it was, the daemon stopped, and
// the one that ran before started again. Every failure is ignored.
void restore_daemon(const std::string& socket, bool was_running, const ServeLaunchOptions& options,
                    bool history_enabled);
// The start-up's refusal when the socket's lock file cannot be opened.
velmoran::Error open_lock_error(const std::filesystem::path& lock_path, const velmoran::Error& cause);

}  // namespace quv::app
