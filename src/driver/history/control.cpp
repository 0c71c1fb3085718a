/*
 * Turns the operation word of a control request into a call on the history store and packs the
 * outcome as a ControlReply. The caller's origin is checked before the arguments or the store are
 * looked at, and without a store only the status operation gets an answer. The daemon's launch
 * options sit in a process-wide record that one function replaces and another reads, both under
 * the same mutex.
 */
#include "driver/history/control.hpp"

#include <mutex>

#include <boost/json/object.hpp>

#include "driver/history/tools.hpp"

namespace quv::history {

namespace {

using boost::json::value;

ControlReply refused(std::string code, int exit_code) { return {std::nullopt, std::move(code), exit_code}; }

ControlReply of(const HistoryResult<HistoryStatus>& status) {
  if (!status) return refused(std::string(health_error_code(status.error())), 1);
  return {history_status_value(*status), {}, 0};
}

// A JSON integer may be held signed or unsigned, so both are taken. A negative, fractional or text
// value reads as absent: a limit of -1 leaves the query without one.
std::optional<std::uint64_t> non_negative(const boost::json::object* args, std::string_view key) {
  const value* v = args ? args->if_contains(key) : nullptr;
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

}  // namespace

ControlReply history_control(const value& args, bool local_cli, bool peer_verified,
                             const std::shared_ptr<HistoryStore>& store) {
  if (!local_cli || !peer_verified) return refused("history_control_requires_local_cli", kExitNotEntitled);
  const auto* o = args.if_object();
  // Stays in place when the arguments are no object or the operation is missing or not text.
  std::string operation = "status";
  if (const value* op = o ? o->if_contains("operation") : nullptr; op && op->is_string()) {
    operation = std::string(op->get_string());
  }
  // Tested before the words are matched, so without a store an unknown word gets exit code 77, not
  // 64.
  if (!store) {
    if (operation == "status") return {not_admitted_status_value(), {}, 0};
    return refused("history_preview_not_admitted", kExitNotEntitled);
  }
  if (operation == "status") return {history_status_value(store->history_status_snapshot()), {}, 0};
  if (operation == "enable") return of(store->history_enable());
  if (operation == "disable") return of(store->history_disable());
  if (operation == "pause") return of(store->history_pause());
  if (operation == "resume") return of(store->history_resume());
  if (operation == "flush") return of(store->history_flush());
  if (operation == "delete") return of(store->history_delete());
  if (operation == "list" || operation == "show") {
    HistoryQuery query;
    if (operation == "list") {
      query.limit = non_negative(o, "limit");
    } else {
      query.limit = 1;
      // Both ends take the same value: sequence 7 asks for 7 to 7.
      query.since_sequence = query.until_sequence = non_negative(o, "sequence");
    }
    auto events = store->record_access_event(query, true);
    if (!events) return refused(std::string(health_error_code(events.error())), 1);
    return {history_events_value(*events), {}, 0};
  }
  return refused("unknown_history_operation", kExitUnknownOperation);
}

namespace {

std::mutex launch_mutex;
DaemonLaunchState launch_state;

}  // namespace

void record_daemon_launch_state(DaemonLaunchState state) {
  std::lock_guard lock(launch_mutex);
  launch_state = std::move(state);
}

ControlReply history_relaunch_state(bool local_cli, bool peer_verified) {
  if (!local_cli || !peer_verified) return refused("history_relaunch_state_requires_local_cli", kExitNotEntitled);
  // Held until the reply is built, so it can't mix two records.
  std::lock_guard lock(launch_mutex);
  return {velmoran::json::to_value_of(launch_state), {}, 0};
}

}  // namespace quv::history
