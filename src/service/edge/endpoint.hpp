#pragma once

// The service's one HTTP endpoint: GET /ws, upgraded to a WebSocket. A
// public listener admits only clients that present a bearer token.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>

#include "base/result.hpp"
#include "service/edge/bearer.hpp"
#include "service/edge/connection.hpp"

namespace velmoran::service::edge {

struct ListenerPlan {
  // Present on the public listener: every connection must pass the bearer check.
  std::optional<Authorizer> authorizer;
};

// Serves one bound listener until accepting fails, and returns that failure.
boost::asio::awaitable<Error> serve_listener(boost::asio::ip::tcp::acceptor acceptor,
                                             std::shared_ptr<EdgeState> state, ListenerPlan plan);

}  // namespace velmoran::service::edge
