/*
 * Dials WebSocket connections, plain or over TLS, and reads and writes their text messages as
 * coroutines. dial checks the URL and the bearer value, then picks the stream type; open_socket
 * builds a StreamSocket of that type, and its open goes from lookup through TCP, TLS and the
 * upgrade. Only a socket whose upgrade succeeded reaches the caller. A failed dial gives a
 * DialFailure, which carries the server's reply when it declined the upgrade.
 */
#include "base/net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "base/text.hpp"
#include "base/net/tls.hpp"

namespace velmoran::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

using Dialled = std::expected<std::unique_ptr<Socket>, DialFailure>;

std::unexpected<DialFailure> failure(std::string text) { return std::unexpected(DialFailure{Error(std::move(text)), {}}); }

struct Address {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
  std::string host_header;
};

Result<Address> parse_address(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(parsed.error().message());
  const std::string scheme = text::ascii_lower(parsed->scheme());
  if (scheme != "ws" && scheme != "wss") return fail("URL error: URL scheme not supported");
  Address a;
  a.tls = scheme == "wss";
  a.host = std::string(parsed->host_address());
  if (a.host.empty()) return fail("URL error: No host name in the URL");
  a.port = parsed->has_port() ? std::string(parsed->port()) : (a.tls ? "443" : "80");
  a.target = std::string(parsed->encoded_path());
  if (a.target.empty()) a.target = "/";
  if (parsed->has_query()) a.target += "?" + std::string(parsed->encoded_query());
  a.host_header = std::string(parsed->encoded_host_and_port());
  return a;
}

std::string io_text(const boost::system::error_code& ec) {
  // A close frame and a bare end of the stream read the same here; peer_closed tells them apart.
  if (ec == websocket::error::closed || ec == asio::error::eof) return "connection closed";
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

std::unexpected<DialFailure> io_failure(const boost::system::error_code& ec) {
  // The last field marks a timeout, so a caller need not compare the text.
  return std::unexpected(DialFailure{Error(io_text(ec)), {}, ec == beast::error::timeout});
}

// The endpoints of the literal addresses, on the URL's port.
Result<std::vector<tcp::endpoint>> literal_endpoints(const std::vector<std::string>& addresses,
                                                     const std::string& port_text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so "80x" is caught by the end check,
  // an empty text by the error code and "70000" by the range.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return fail("URL error: invalid port number");
  }
  std::vector<tcp::endpoint> out;
  for (const auto& address : addresses) {
    boost::system::error_code bad;
    auto ip = asio::ip::make_address(address, bad);
    // One bad address fails the whole list rather than being skipped.
    if (bad) return fail("not an IP address: " + address);
    out.emplace_back(ip, static_cast<unsigned short>(port));
  }
  return out;
}

// Made once; a failure to load the certificates fails every wss:// dial.
const Result<asio::ssl::context*>& tls_context() {
  static asio::ssl::context context(asio::ssl::context::tls_client);
  static const Result<asio::ssl::context*> ready = [] () -> Result<asio::ssl::context*> {
    if (auto set_up = tls::set_up_client(context); !set_up) return std::unexpected(std::move(set_up.error()));
    return &context;
  }();
  return ready;
}

// Wraps one WebSocket stream of either type. open must succeed before anything is read or written,
// as it also sets the buffer size that read_text relies on.
template <class Ws>
class StreamSocket final : public Socket {
 public:
  template <class... Args>
  explicit StreamSocket(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  asio::awaitable<Result<std::optional<std::string>>> read_text() override {
    for (;;) {
      buffer_.clear();
      auto [ec, n] = co_await ws_.async_read(buffer_, use_nothrow);
      (void)n;
      if (ec == websocket::error::closed) {
        // Kept for peer_closed. A connection that ends without a close frame also gives none from
        // read_text but leaves this unset.
        closed_ = Closed{static_cast<std::uint16_t>(ws_.reason().code), std::string(ws_.reason().reason.c_str())};
      }
      if (ec == websocket::error::closed || ec == asio::error::eof) co_return std::optional<std::string>();
      if (ec == websocket::condition::protocol_violation || ec == websocket::error::message_too_big) {
        // The added context lets a caller tell a peer that broke the protocol, or sent too long a
        // message, from a failed connection.
        co_return std::unexpected(Error(io_text(ec)).context(std::string(kPeerBrokeProtocol)));
      }
      if (ec) co_return fail(io_text(ec));
      // Binary messages are dropped and the wait goes on.
      if (!ws_.got_text()) continue;
      std::string text = beast::buffers_to_string(buffer_.data());
      // A message far past the usual size leaves no buffer of its size behind.
      if (buffer_.capacity() > 4 * buffer_size_) {
        buffer_ = beast::flat_buffer();
        buffer_.reserve(buffer_size_);
      }
      co_return std::optional<std::string>(std::move(text));
    }
  }

  asio::awaitable<Result<void>> write_text(std::string text) override {
    ws_.text(true);
    // The buffer only refers to `text`, which the coroutine's frame owns until the write is over.
    // Beast allows one write at a time, so callers must not overlap them.
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), use_nothrow);
    (void)n;
    if (ec) co_return fail(io_text(ec));
    co_return Result<void>{};
  }

  std::optional<Closed> peer_closed() const override { return closed_; }

  // Closes the TCP socket at once without a close frame; a pending read or write ends with an
  // error.
  void close() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  asio::awaitable<std::expected<void, DialFailure>> open(const Address& address, const DialOptions& options);

 private:
  Ws ws_;
  beast::flat_buffer buffer_;
  std::size_t buffer_size_ = 0;
  std::optional<Closed> closed_;
};

template <class Ws>
asio::awaitable<std::expected<void, DialFailure>> StreamSocket<Ws>::open(const Address& address,
                                                                        const DialOptions& options) {
  auto& stream = beast::get_lowest_layer(ws_);
  const auto deadline = std::chrono::steady_clock::now() + options.handshake_limit;
  // This expiry covers the TCP connect and the TLS handshake; the upgrade gets what is left of the
  // time further down.
  stream.expires_at(deadline);
  std::vector<tcp::endpoint> endpoints;
  // Given addresses replace the lookup only: the URL's host still goes into the certificate check
  // and the Host header.
  if (!options.addresses.empty()) {
    auto literal = literal_endpoints(options.addresses, address.port);
    if (!literal) co_return std::unexpected(DialFailure{std::move(literal.error()), {}});
    endpoints = std::move(*literal);
  } else {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, results] = co_await resolver.async_resolve(address.host, address.port, use_nothrow);
    if (rec) co_return io_failure(rec);
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) co_return failure("could not resolve to any address");
  auto [cec, endpoint] = co_await stream.async_connect(endpoints, use_nothrow);
  (void)endpoint;
  if (cec) co_return io_failure(cec);
  // Runs on the connected socket before TLS starts and before the bearer is sent, so a rejected
  // peer sees neither.
  if (options.check_connected) {
    if (auto checked = options.check_connected(stream.socket().native_handle()); !checked) {
      co_return std::unexpected(DialFailure{std::move(checked.error()), {}});
    }
  }
  boost::system::error_code ec;
  // The error code is not looked at: a dial does not fail because this option could not be set.
  if (options.no_delay) stream.socket().set_option(tcp::no_delay(true), ec);
  // Decided at compile time, since the plain stream type has no TLS layer to shake hands on.
  if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
    auto& tls_stream = ws_.next_layer();
    if (auto named = tls::expect_host(tls_stream, address.host); !named) {
      co_return std::unexpected(DialFailure{std::move(named.error()), {}});
    }
    auto [tec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, use_nothrow);
    if (tec) co_return io_failure(tec);
  }
  // From here the WebSocket's own time limit replaces the stream's.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Without this the handshake deadline would stay on the TCP stream and cut the open connection
  // later.
  stream.expires_never();
  // If 3 s of a 10 s limit are used, the upgrade gets 7 s; the minimum of 1 ms keeps the value
  // positive when nothing is left. Once open, there is no idle limit and no keep-alive ping.
  websocket::stream_base::timeout limits{std::max(left, std::chrono::milliseconds(1)), websocket::stream_base::none(),
                                         false};
  ws_.set_option(limits);
  ws_.read_message_max(options.message_limit);
  ws_.write_buffer_bytes(options.buffer_size);
  ws_.auto_fragment(options.auto_fragment);
  buffer_size_ = options.buffer_size;
  buffer_.reserve(options.buffer_size);
  // The decorator edits the upgrade request before it is sent. It holds copies of the options, so
  // it does not depend on how long they live.
  ws_.set_option(websocket::stream_base::decorator(
      [bearer = options.bearer, capitalised = options.capitalised_connection_header](websocket::request_type& req) {
        if (capitalised) req.set(beast::http::field::connection, "Upgrade");
        if (bearer) req.set(beast::http::field::authorization, "Bearer " + *bearer);
      }));
  websocket::response_type response;
  auto [hec] = co_await ws_.async_handshake(response, address.host_header, address.target, use_nothrow);
  // The server answered, but not with an upgrade. Its status and body are kept for the caller; the
  // reason is the standard phrase for the status, so 401 reads "401 Unauthorized" whatever the
  // server wrote.
  if (hec == websocket::error::upgrade_declined) {
    Refusal refusal{response.result_int(), std::string(beast::http::obsolete_reason(response.result())),
                    response.body()};
    Error error(fmt::format("{} {}", refusal.status, refusal.reason));
    co_return std::unexpected(DialFailure{std::move(error), std::move(refusal)});
  }
  if (hec) co_return io_failure(hec);
  co_return std::expected<void, DialFailure>{};
}

template <class Ws, class... Args>
asio::awaitable<Dialled> open_socket(const Address& address, const DialOptions& options, Args&&... args) {
  // Built on the heap first, so the socket keeps its address while operations on it are pending.
  // If open fails, destroying it closes the connection.
  auto socket = std::make_unique<StreamSocket<Ws>>(std::forward<Args>(args)...);
  auto opened = co_await socket->open(address, options);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return Dialled(std::move(socket));
}

}  // namespace

// Refuses control characters except tab, and DEL, so a value cannot break out of its header line.
// Bytes from 0x80 up pass; with a signed char they would be negative and fail the first test.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Takes its arguments by value so that the coroutine's frame owns them; the inner coroutines
// borrow them by reference while this one awaits them.
asio::awaitable<Dialled> dial(std::string url, DialOptions options) {
  auto address = parse_address(url);
  if (!address) co_return std::unexpected(DialFailure{std::move(address.error()), {}});
  if (options.bearer && !header_value_ok(*options.bearer)) co_return failure("failed to parse header value");
  auto executor = co_await asio::this_coro::executor;
  if (!address->tls) {
    co_return co_await open_socket<websocket::stream<beast::tcp_stream>>(*address, options, executor);
  }
  const auto& context = tls_context();
  // The error is copied, not moved, because the cached result serves later dials too.
  if (!context) co_return std::unexpected(DialFailure{context.error(), {}});
  // Asio's TLS stream, whose teardown the WebSocket layer has one of.
  co_return co_await open_socket<websocket::stream<asio::ssl::stream<beast::tcp_stream>>>(*address, options, executor,
                                                                                         **context);
}

}  // namespace velmoran::ws
