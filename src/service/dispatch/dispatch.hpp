#pragma once

// Every request that reaches the host is answered here: one routine per
// request, yielding one message tied to the request's id, or an error.
// Changes that every client must see go out on the broadcast instead.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/text_pieces.hpp"
#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"
#include "service/dispatch/requester.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service {

// Does the request's work; the caller sends the result.
boost::asio::awaitable<Result<protocol::ServerMessage>> handle_client_message(
    std::shared_ptr<ServiceState> state, protocol::ClientMessage request, Requester requester);

// The reply's text to a read that the service can answer from memory, made
// at once on the caller's thread without the blocking pool; none when the
// request has to go through handle_client_message. Its lane is the reply lane.
std::optional<text::Pieces> answer_from_memory(ServiceState& state, const protocol::ClientMessage& request);

// The reply's text to a request answered from a text the service keeps (the
// thread list), written on the blocking pool; none when the request has to go
// through handle_client_message. Its lane is the reply lane; the kept text
// is shared by its pieces, not copied.
boost::asio::awaitable<std::optional<Result<text::Pieces>>> answer_from_text(std::shared_ptr<ServiceState> state,
                                                                             const protocol::ClientMessage& request);

// The reply, or the `error` a failed request answers with, logged.
protocol::ServerMessage reply_or_error(std::uint64_t id, Result<protocol::ServerMessage> result);

// A request the service makes of itself, answered as a client would be.
boost::asio::awaitable<protocol::ServerMessage> request_in_process(std::shared_ptr<ServiceState> state,
                                                                   protocol::ClientMessage request);

// Whether the thread's creation with a first message is still going on.
bool is_starting(ServiceState& state, const std::string& thread_id);
// What a request that would write to such a thread is told.
inline constexpr std::string_view kStillStarting = "the thread is still starting; try again in a moment";

}  // namespace velmoran::service
