#pragma once

// The requesting connection as the dispatcher sees it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <limits>

#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service {

struct Requester {
  // Queues one message for the connection; false once it is gone.
  using Queue = std::function<bool(ServerMessagePtr)>;
  Queue replies;
  Queue blobs;    // blob replies travel apart from the others
  Queue screens;  // and so do screen replies
  std::uint64_t connection = 0;
  // Answers a get_screen from what the connection holds between the slices
  // of a screen picture; none for the service's own requests.
  std::function<boost::asio::awaitable<protocol::ServerMessage::Screen>(protocol::request::GetScreen)> screen_slice;
};

// The connection number of requests the service makes of itself.
inline constexpr std::uint64_t kInProcessConnection = std::numeric_limits<std::uint64_t>::max();

}  // namespace velmoran::service
