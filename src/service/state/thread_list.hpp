#pragma once

// The host's thread list with what only the running service knows, and its
// broadcast to every connection.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "protocol/thread_summary.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service {

boost::asio::awaitable<Result<std::vector<protocol::ThreadSummary>>> thread_summaries(ServiceState& state);
// The list as storage gives it, from the cache, with the rows that changed
// read again on a connection of the read pool. Blocks: for work already on
// the blocking pool. Takes the cache's lock, then the Store lock briefly.
Result<storage::ThreadList> stored_thread_list(ServiceState& state);
// Fills the live fields of rows as storage gave them.
void add_live_fields(ServiceState& state, std::vector<protocol::ThreadSummary>& rows);

// Sends the whole list to every connection; a failure is logged.
boost::asio::awaitable<void> broadcast_thread(ServiceState& state);
// Dropped when no connection listens.
void broadcast_message(ServiceState& state, protocol::ServerMessage message);
// Sends the live projects to every connection; a failure is logged.
boost::asio::awaitable<void> broadcast_projects(ServiceState& state);

inline constexpr std::chrono::milliseconds kThreadListPause{100};
// Forever: one broadcast per signal, then a pause in which further signals
// wait as one.
boost::asio::awaitable<void> thread_list_loop(std::shared_ptr<ServiceState> state,
                                              std::chrono::steady_clock::duration pause = kThreadListPause);

}  // namespace velmoran::service
