#pragma once

// The one WebSocket client: dials ws:// and wss:// addresses (TLS verified
// against the system's CA set and the host name), presents a bearer token,
// and reads and writes text frames. Each caller words its own failures from
// what the dial tells: an HTTP answer in place of the upgrade keeps its
// status and body.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmoran::ws {

struct DialOptions {
  // Sent as "Authorization: Bearer <token>"; one that is no header value
  // fails the dial before anything is sent.
  std::optional<std::string> bearer;
  std::size_t message_limit = 64 * 1024 * 1024;
  std::size_t buffer_size = 128 * 1024;  // of reads and of writes
  bool no_delay = true;
  // Whether messages longer than a write buffer go out as several frames.
  bool auto_fragment = true;
  // Covers the lookup, the connection, TLS and the upgrade.
  std::chrono::milliseconds handshake_limit{30000};
  // Literal IP addresses tried in order in place of resolving the URL's
  // host, which the Host header still names.
  std::vector<std::string> addresses;
  // Writes "Connection: Upgrade" as RFC 6455 spells it, for peers that
  // compare the header's bytes.
  bool capitalised_connection_header = false;
  // Asked of the connected socket before any byte is sent: who listens
  // there may matter more than what it answers. Its failure ends the dial.
  std::function<Result<void>(int socket)> check_connected;
};

// An HTTP answer that came in place of the upgrade.
struct Refusal {
  unsigned status = 0;
  std::string reason;  // the status's standard phrase ("Unauthorized")
  std::string body;
};

struct DialFailure {
  Error error;
  std::optional<Refusal> refusal;
  bool timed_out = false;  // the handshake limit passed
};

// The message of a read's error when what the peer sent breaks the protocol
// (a text frame that is not UTF-8, say), the reason as its cause; other
// read errors are the connection's.
inline constexpr std::string_view kPeerBrokeProtocol = "the peer broke the WebSocket protocol";

// The close frame a peer ended the connection with.
struct Closed {
  std::uint16_t code = 0;
  std::string reason;  // empty when it gave none
};

// An open connection. One read and one write may be in flight at once, on
// the executor it was dialled from; pings are answered while reading.
class Socket {
 public:
  virtual ~Socket() = default;
  // The next text frame, or none once the peer has ended the connection;
  // other frames are skipped.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> read_text() = 0;
  virtual boost::asio::awaitable<Result<void>> write_text(std::string text) = 0;
  // The peer's close frame, once a read has ended on it; none before, or
  // when the connection ended without one.
  [[nodiscard]] virtual std::optional<Closed> peer_closed() const = 0;
  // Closes the connection at once: waits in flight end with an error.
  virtual void close() = 0;
};

// Whether a text may stand as a header value: no control character but tab.
bool header_value_ok(std::string_view value);

boost::asio::awaitable<std::expected<std::unique_ptr<Socket>, DialFailure>> dial(std::string url,
                                                                                  DialOptions options);

}  // namespace velmoran::ws
