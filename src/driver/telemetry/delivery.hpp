#pragma once

// How events leave: the capture POST, the process's one writer of
// in-process events, the debug writer, the detached worker processes of the
// driver's own executable that carry an event in their environment
// (lifecycle, update and command-line events), the installation
// registration, the command-line completion and the first-run notice.

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "driver/telemetry/records.hpp"

namespace quv::telemetry {

// POSTs the body to "<endpoint>/capture/" within 3 s: the status the
// endpoint answered with, whatever it is, or why no answer came.
velmoran::Result<unsigned> send_telemetry(const boost::json::object& body);

// Hands an event to the process's one writer: a bounded queue that a
// long-lived thread empties in batches, each batch's sends at once. Never
// waits; an event that finds the queue full is dropped. The writer takes
// the identity and builds the body.
void queue_telemetry_event(std::string event, boost::json::object properties, EntryTransport transport);
// Waits up to `limit` for the writer to have nothing queued or in flight;
// whether it got there.
bool wait_for_telemetry_writer(std::chrono::milliseconds limit);

// "[telemetry] …" on standard error when QUV_DRIVER_RS_TELEMETRY_DEBUG is
// on, else a debug log line under quv_driver::telemetry.
void telemetry_debug(std::string_view message);

inline constexpr std::string_view kFirstRunNotice =
    "Quv Driver sends content-free product telemetry by default. Run `quv-driver telemetry disable` to stop it; "
    "`quv-driver telemetry status` shows the current setting.\n";

// Sends what the installation and this release still lack, writing their
// markers; a failure leaves the retry-after moment. Never fails.
void record_install_lifecycle(const std::filesystem::path& home);

// The notice and a detached lifecycle worker, while telemetry is on, the
// registration incomplete and no retry is pending.
void start_lifecycle_worker();
// `telemetry install-event`: the registration in this process.
void run_foreground_registration();

struct UpdateEvent {
  std::string event;
  std::optional<std::string> source, outcome, target_version, failure_class;
  std::optional<bool> cache_hit, daemon_running;
  std::optional<std::chrono::milliseconds> duration;
};
void spawn_update_telemetry_worker(const UpdateEvent& e);

struct CliCompletion {
  std::string command;  // classify_cli_command's name
  bool computer_action = false;
  std::string operation;  // the sub-command as the event names it
  std::string agent;      // mcp-config's client kind
  int exit_code = 0;
  std::chrono::milliseconds duration{0};
  std::optional<std::string> tool;
};
void spawn_cli_telemetry_worker(const CliCompletion& c);

std::string cli_operation_telemetry_name(std::string_view command, std::string_view operation);
std::string mcp_config_agent_telemetry_name(std::string_view command, std::string_view agent);

// The worker this process was started as (the command-line, lifecycle or
// update one, in that order), run to its end: its exit status, or none
// when the process is no worker.
std::optional<int> run_worker_mode();

// The command-line wrapper: runs the command in a child marked
// QUV_DRIVER_CLI_TELEMETRY_CHILD that shares the standard streams, so a
// command that dies still has its end reported; reports its completion and
// gives its exit status. The child is a forked copy of this process that
// calls `run` (which sees is_wrapper_child), or, while another thread runs,
// this executable started again with `args`. None when no child could be
// started (the caller runs the command itself).
std::optional<int> run_cli_wrapper(const std::vector<std::string>& args, CliCompletion completion,
                                   const std::function<int()>& run);
bool is_wrapper_child();

}  // namespace quv::telemetry
