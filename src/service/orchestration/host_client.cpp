#include "service/orchestration/host_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <mutex>
#include <optional>
#include <variant>

#include "base/async.hpp"
#include "base/version.hpp"
#include "base/text.hpp"

namespace velmoran::service::orchestration {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMessageLimit = 64 * 1024 * 1024;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

asio::ssl::context& tls_context() {
  static asio::ssl::context context = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    c.set_default_verify_paths(ec);
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return context;
}

struct Address {
  std::string scheme;  // lower case
  std::string host;
  std::string port;
  std::string target;
  std::string host_header;
  [[nodiscard]] bool tls() const { return scheme == "wss"; }
};

// Fails only where the text is no URL at all.
Result<Address> parse_address(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(parsed.error().message());
  Address a;
  a.scheme = text::ascii_lower(parsed->scheme());
  a.host = std::string(parsed->host_address());
  a.port = parsed->has_port() ? std::string(parsed->port()) : (a.tls() ? "443" : "80");
  a.target = std::string(parsed->encoded_path());
  if (a.target.empty()) a.target = "/";
  if (parsed->has_query()) a.target += "?" + std::string(parsed->encoded_query());
  a.host_header = std::string(parsed->encoded_host_and_port());
  return a;
}

// Why a URL is no WebSocket address to connect to.
Result<void> check_address(const Address& a) {
  if (a.scheme != "ws" && a.scheme != "wss") return fail("URL error: URL scheme not supported");
  if (a.host.empty()) return fail("URL error: No host name in the URL");
  return {};
}

bool header_value_ok(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string io_text(const boost::system::error_code& ec) {
  if (ec == websocket::error::closed || ec == asio::error::eof) return "connection closed";
  return ec.message();
}

}  // namespace

std::string protocol_refusal(const std::string& host_version, std::uint32_t host_protocol) {
  return fmt::format("it runs velmoran {}, which {} here can't talk to: update {}", host_version, kVersion,
                     host_protocol > kProtocol ? "this host" : "it");
}

// The socket and its reader live on one strand; the reader holds the
// socket until the socket is closed, which the connection does when the
// call drops it. The reader takes every
// message off the socket and hands the awaited reply to the one exchange
// that waits, so that a reply that comes too late is dropped rather than
// taken for the next request's.
class Socket : public std::enable_shared_from_this<Socket> {
 public:
  explicit Socket(asio::any_io_executor ex) : strand_(asio::make_strand(ex)), exchange_(ex) {}

  asio::awaitable<Result<void>> open(Address address, std::optional<std::string> bearer);
  asio::awaitable<Asked> request(protocol::ClientMessage request, std::chrono::milliseconds limit);
  void close() {
    std::visit(
        [](auto& ws) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
            boost::system::error_code ec;
            beast::get_lowest_layer(*ws).socket().close(ec);
          }
        },
        ws_);
  }
  void start_reader() {
    asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached);
  }

  asio::strand<asio::any_io_executor> strand_;

 private:
  using Reply = async::Oneshot<Result<protocol::ServerMessage>>;
  struct Pending {
    std::uint64_t id;
    Reply reply;
  };

  template <class Ws>
  asio::awaitable<Result<void>> handshake(Ws& ws, const Address& address, const std::optional<std::string>& bearer);
  template <class Ws>
  static asio::awaitable<std::expected<std::string, Error>> read_text(Ws& ws);
  asio::awaitable<std::expected<std::string, Error>> read_text() {
    if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&ws_)) co_return co_await read_text(**plain);
    co_return co_await read_text(*std::get<std::unique_ptr<TlsWs>>(ws_));
  }
  asio::awaitable<boost::system::error_code> write_text(std::string text) {
    if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&ws_)) {
      auto [ec, n] = co_await (*plain)->async_write(asio::buffer(text), use_nothrow);
      co_return ec;
    }
    auto [ec, n] = co_await std::get<std::unique_ptr<TlsWs>>(ws_)->async_write(asio::buffer(text), use_nothrow);
    co_return ec;
  }
  static asio::awaitable<void> read_loop(std::shared_ptr<Socket> self);
  void deliver(Result<protocol::ServerMessage> message, std::optional<std::uint64_t> reply_to);

  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws_;
  async::Mutex exchange_;
  std::mutex mutex_;  // guards pending_ and ended_
  std::optional<Pending> pending_;
  std::optional<Error> ended_;
};

class HostConnection {
 public:
  explicit HostConnection(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;
  ~HostConnection() {
    asio::post(socket_->strand_, [socket = socket_] { socket->close(); });
  }
  [[nodiscard]] const std::shared_ptr<Socket>& socket() const { return socket_; }

 private:
  std::shared_ptr<Socket> socket_;
};

template <class Ws>
asio::awaitable<std::expected<std::string, Error>> Socket::read_text(Ws& ws) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, use_nothrow);
    if (ec) co_return std::unexpected(Error(io_text(ec)));
    if (ws.got_text()) co_return beast::buffers_to_string(buffer.data());
  }
}

template <class Ws>
asio::awaitable<Result<void>> Socket::handshake(Ws& ws, const Address& address,
                                                        const std::optional<std::string>& bearer) {
  auto& tcp_stream = beast::get_lowest_layer(ws);
  auto resolver = tcp::resolver(strand_);
  auto [rec, results] = co_await resolver.async_resolve(address.host, address.port, use_nothrow);
  if (rec) co_return fail(rec.message());
  if (results.empty()) co_return fail("could not resolve to any address");
  auto [cec, endpoint] = co_await tcp_stream.async_connect(results, use_nothrow);
  if (cec) co_return fail(cec.message());
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& tls = ws.next_layer();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), address.host.c_str())) co_return fail("TLS set-up failed");
    tls.set_verify_callback(asio::ssl::host_name_verification(address.host));
    auto [tec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_nothrow);
    if (tec) co_return fail(tec.message());
  }
  ws.read_message_max(kMessageLimit);
  ws.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& req) {
    if (bearer) req.set(beast::http::field::authorization, "Bearer " + *bearer);
  }));
  websocket::response_type response;
  auto [hec] = co_await ws.async_handshake(response, address.host_header, address.target, use_nothrow);
  if (hec == websocket::error::upgrade_declined) {
    std::string refusal = fmt::format("the host refused the connection with HTTP status {}", response.result_int());
    if (!response.body().empty()) refusal += ": " + response.body();
    co_return fail(std::move(refusal));
  }
  if (hec) co_return fail(hec.message());
  for (;;) {
    auto text = co_await read_text(ws);
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto message = protocol::parse_server_message(std::move(*text));
    if (!message) continue;
    auto* hello = std::get_if<protocol::ServerMessage::Hello>(&*message);
    if (!hello) continue;
    if (hello->protocol != kProtocol) co_return fail(protocol_refusal(hello->version, hello->protocol));
    co_return Result<void>{};
  }
}

asio::awaitable<Result<void>> Socket::open(Address address, std::optional<std::string> bearer) {
  if (address.tls()) {
    auto& ws = ws_.emplace<std::unique_ptr<TlsWs>>(std::make_unique<TlsWs>(strand_, tls_context()));
    co_return co_await handshake(*ws, address, bearer);
  }
  auto& ws = ws_.emplace<std::unique_ptr<PlainWs>>(std::make_unique<PlainWs>(strand_));
  co_return co_await handshake(*ws, address, bearer);
}

void Socket::deliver(Result<protocol::ServerMessage> message, std::optional<std::uint64_t> reply_to) {
  std::lock_guard lock(mutex_);
  if (!message) {
    ended_ = message.error();
    if (pending_) pending_->reply.send(std::move(message));
    pending_.reset();
    return;
  }
  if (pending_ && reply_to == pending_->id) {
    pending_->reply.send(std::move(message));
    pending_.reset();
  }
}

asio::awaitable<void> Socket::read_loop(std::shared_ptr<Socket> self) {
  for (;;) {
    auto text = co_await self->read_text();
    if (!text) {
      self->deliver(std::unexpected(std::move(text.error())), std::nullopt);
      co_return;
    }
    auto message = protocol::parse_server_message(*text);
    if (!message) continue;
    auto value = protocol::server_message_to_value(*message);
    self->deliver(std::move(*message), protocol::reply_to_of(value));
  }
}

asio::awaitable<Asked> Socket::request(protocol::ClientMessage request, std::chrono::milliseconds limit) {
  co_await exchange_.lock();
  struct Unlock {
    async::Mutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{exchange_};
  Reply reply(strand_);
  {
    std::lock_guard lock(mutex_);
    if (ended_) co_return std::unexpected(AskFailure{*ended_});
    pending_ = Pending{request.id(), reply};
  }
  auto text = protocol::serialize_client_message(request);
  auto self = shared_from_this();
  auto write = [self, text = std::move(text)]() mutable -> asio::awaitable<boost::system::error_code> {
    co_return co_await self->write_text(std::move(text));
  };
  auto written = co_await asio::co_spawn(strand_, std::move(write), asio::use_awaitable);
  if (written) {
    std::lock_guard lock(mutex_);
    pending_.reset();
    co_return std::unexpected(AskFailure{Error(io_text(written))});
  }
  auto got = co_await reply.wait_for(limit);
  if (!got) {
    std::lock_guard lock(mutex_);
    pending_.reset();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    co_return std::unexpected(AskFailure{Error(fmt::format("no reply in {}s", secs)), true});
  }
  if (!*got) co_return std::unexpected(AskFailure{std::move(got->error())});
  co_return std::move(**got);
}

asio::awaitable<Result<std::shared_ptr<HostConnection>>> connect_host(const protocol::HostInfo& row,
                                                                      std::chrono::milliseconds limit) {
  if (row.error) co_return fail(*row.error);
  auto address = parse_address(row.url);
  if (!address) co_return std::unexpected(address.error());
  if (row.bearer && !header_value_ok(*row.bearer)) co_return fail("failed to parse header value");
  auto reach = [&row](Error e) { return std::unexpected(std::move(e).context("cannot reach " + row.url)); };
  if (auto usable = check_address(*address); !usable) co_return reach(std::move(usable.error()));

  auto connection = std::make_shared<Socket>(co_await asio::this_coro::executor);
  async::Oneshot<Result<void>> opened(connection->strand_);
  auto open = [connection, opened, address = std::move(*address), bearer = row.bearer]() -> asio::awaitable<void> {
    opened.send(co_await connection->open(address, bearer));
  };
  asio::co_spawn(connection->strand_, std::move(open), asio::detached);
  auto done = co_await opened.wait_for(limit);
  if (!done) {
    asio::post(connection->strand_, [connection] { connection->close(); });
    co_return fail(fmt::format("cannot reach {} (no answer in {}s)", row.url,
                               std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  if (!*done) co_return reach(std::move(done->error()));
  connection->start_reader();
  co_return std::make_shared<HostConnection>(std::move(connection));
}

asio::awaitable<Asked> host_request(std::shared_ptr<HostConnection> connection, protocol::ClientMessage request,
                                    std::chrono::milliseconds limit) {
  auto socket = connection->socket();
  co_return co_await socket->request(std::move(request), limit);
}

}  // namespace velmoran::service::orchestration
