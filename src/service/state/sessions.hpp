#pragma once

// Loading a thread's session from service.db on demand, and unloading it,
// with the service's per-thread state kept in step.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "agent/session/session.hpp"
#include "base/result.hpp"
#include "service/state/service_state.hpp"
#include "service/storage/database.hpp"

namespace velmoran::service {

// What a session is made from: its thread's rows, and the workspace to
// refresh before it reads its files.
struct StoredThread {
  agent::session::SessionInit init;
  std::optional<std::string> workspace;
};
// Blocking: the rows of a thread; "no such thread" when it has none.
Result<StoredThread> read_stored_thread(storage::Store& store, const std::string& thread_id);

// The loaded session, else one built from storage (from `stored` when the
// caller read it already); "no such thread" when the thread has no row.
boost::asio::awaitable<Result<std::shared_ptr<agent::session::Session>>> load_session(
    ServiceState& state, std::string thread_id, std::optional<StoredThread> stored = std::nullopt);
// The thread's session when it is loaded.
std::shared_ptr<agent::session::Session> loaded_session(ServiceState& state, const std::string& thread_id);
// Never fails; also forgets a thread that was not loaded.
void unload_session(ServiceState& state, const std::string& thread_id);
// The ids of the sessions it unloaded.
std::vector<std::string> unload_idle_sessions(ServiceState& state, std::chrono::steady_clock::duration limit);

inline constexpr std::chrono::seconds kIdleLimit{1800};
inline constexpr std::chrono::seconds kMaintenancePause{10};
// One pass of the maintenance loop; `cycle` counts from 1. Every sixth pass
// unloads the sessions idle for half an hour.
void maintenance_cycle(ServiceState& state, std::uint64_t cycle);
// Forever, one pass every ten seconds, the first at once.
boost::asio::awaitable<void> maintenance_loop(std::shared_ptr<ServiceState> state);

}  // namespace velmoran::service
