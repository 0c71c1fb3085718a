#pragma once

// The service's one HTTP endpoint: GET /ws, upgraded to a WebSocket. A
// public listener admits only clients that present a bearer token.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "service/edge/bearer.hpp"
#include "service/edge/connection.hpp"

namespace velmoran::service::edge {

inline constexpr std::size_t kMaxOpenings = 256;
inline constexpr std::size_t kMaxOpeningsPerPeer = 64;

struct ListenerPlan {
  // Present on the public listener: every connection must pass the bearer check.
  std::optional<ForgeCheckSettings> authorizer;
  // Connections still in their opening (before the WebSocket is up); past it
  // one of them is closed, never one whose request head has come.
  std::size_t max_openings = kMaxOpenings;
  // Of those, the most one peer may have (an IPv4 address, or an IPv6 /64);
  // past it one of that peer's is closed.
  std::size_t max_openings_per_peer = kMaxOpeningsPerPeer;
};

// Serves one bound listener until it is closed. A failed accept (no
// descriptor left, say) is logged and tried again after a pause.
boost::asio::awaitable<Error> serve_listener(boost::asio::ip::tcp::acceptor acceptor,
                                             std::shared_ptr<EdgeState> state, ListenerPlan plan);

}  // namespace velmoran::service::edge
