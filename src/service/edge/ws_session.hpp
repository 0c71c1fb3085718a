#pragma once

// Internal to the edge: the WebSocket stream type and the loop that serves an
// upgraded connection. Only the edge's .cpp files include Beast.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "service/edge/connection.hpp"
#include "service/edge/gathering_stream.hpp"

namespace velmoran::service::edge {

using WsStream = boost::beast::websocket::stream<GatheringStream>;

// 64 MiB: the largest message (and frame) a client may send.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

// Only the opening handshake is timed: the service sends no pings, and an
// idle connection stays open until either side closes it.
boost::beast::websocket::stream_base::timeout connection_timeouts();

// What keeps a connection of the public listener open after its opening:
// the end of the forge token it presented, and the API key it presented,
// which must still be stored when each request comes.
struct Admission {
  std::optional<std::int64_t> closes_at;  // wall-clock seconds
  std::optional<std::string> key_hash;
};

// Runs an upgraded connection until the client leaves, the stream fails, or
// what admitted it no longer holds.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<WsStream> ws, std::shared_ptr<EdgeState> state,
                                              std::string peer, Admission admission = {});

}  // namespace velmoran::service::edge
