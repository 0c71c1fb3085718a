#pragma once

// The host's thread list with what only the running service knows, and its
// broadcast to every connection.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "base/text_pieces.hpp"
#include "protocol/thread_summary.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service {

boost::asio::awaitable<Result<std::vector<protocol::ThreadSummary>>> thread_summaries(ServiceState& state);
// The summary of that thread in the list, or null.
protocol::ThreadSummary* find_summary(std::vector<protocol::ThreadSummary>& summaries, std::string_view thread_id);
// The list as storage gives it, from the cache, with the rows that changed
// read again on a connection of the read pool. Blocks: for work already on
// the blocking pool. Takes the cache's lock, then the Store lock briefly.
Result<storage::ThreadList> stored_thread_list(ServiceState& state);

// The rows of one stored list written as one JSON array, each with no live
// field set, and where each row's text ends in it.
struct ThreadListText {
  storage::ThreadList from;
  std::string rows;
  std::vector<std::size_t> ends;
  // Each row's place, by thread id (the ids of `from`).
  std::unordered_map<std::string_view, std::size_t> at;
};
// The text of the list stored_thread_list gives, written once per change of
// it. Blocks, as stored_thread_list does.
Result<std::shared_ptr<const ThreadListText>> stored_thread_text(ServiceState& state);
// The threads message of that list with the live fields filled, as
// serialize_server_message writes it: the kept text with the rows that have
// a live field written again. The kept text's slices are shared, not copied.
text::Pieces threads_message_text(ServiceState& state, std::shared_ptr<const ThreadListText> text,
                                  std::optional<std::uint64_t> reply_to);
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
