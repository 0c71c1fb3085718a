/*
 * Dials another host's websocket, checks its greeting, then trades requests for replies one at a
 * time. connect_host runs Socket::open on the socket's strand under a time limit, starts the
 * reader once the greeting has passed, and wraps the socket in a HostConnection whose destruction
 * closes it. host_request goes through Socket::request, which registers a pending entry, writes on
 * the strand and waits until deliver hands over the reply or the limit passes. The websocket
 * belongs to the strand, while pending_ and ended_ are shared with callers under mutex_.
 */
#include "service/orchestration/host_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "base/async.hpp"
#include "base/version.hpp"
#include "base/net/websocket.hpp"

namespace velmoran::service::orchestration {

namespace asio = boost::asio;

constexpr std::string_view kClosed = "connection closed";

// Picks the side that has to update: with our revision at 2, a host on 3 gives "update this host"
// and a host on 1 gives "update it". Equal revisions would also give "it", so call this only after
// finding a difference, as open does.
std::string protocol_refusal(const std::string& host_version, std::uint32_t host_protocol) {
  return fmt::format("it runs velmoran {}, which {} here can't talk to: update {}", host_version, kVersion,
                     host_protocol > protocol::kProtocolRevision ? "this host" : "it");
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

  asio::awaitable<Result<void>> open(std::string url, std::optional<std::string> bearer);
  asio::awaitable<Asked> request(protocol::ClientMessage request, std::chrono::milliseconds limit);
  // Run this on the strand, since closed_ and ws_ have no lock. ws_ is still null while a dial is
  // under way, and then closed_ alone tells open to close what it gets.
  void close() {
    closed_ = true;
    if (ws_) ws_->close();
  }
  // Call once, after open has succeeded: the loop uses ws_ unchecked, and open does its own
  // reading until the greeting is in.
  void start_reader() {
    asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached);
  }

  asio::strand<asio::any_io_executor> strand_;

 private:
  using Reply = async::Oneshot<Result<protocol::ServerMessage>>;
  // The one request awaiting an answer. Its Reply is a copy of the one request() waits on, so a
  // send here wakes that wait.
  struct Pending {
    std::uint64_t id;
    Reply reply;
  };

  static asio::awaitable<void> read_loop(std::shared_ptr<Socket> self);
  void deliver(Result<protocol::ServerMessage> message, std::optional<std::uint64_t> reply_to);

  std::unique_ptr<ws::Socket> ws_;
  // Set on the strand by close(): a dial that completes after it is closed
  // at once rather than left waiting for a greeting.
  bool closed_ = false;
  // Held for a whole exchange, across its awaits, which is why one pending_ slot is enough; mutex_
  // is held only for short steps that don't suspend.
  async::Mutex exchange_;
  std::mutex mutex_;  // guards pending_ and ended_
  std::optional<Pending> pending_;
  // Once set it stays set, and later requests fail with this same error.
  std::optional<Error> ended_;
};

// The caller's handle. The reader shares ownership of the Socket, so dropping the caller's pointer
// would not end it; this destructor does. Copying is off because each copy's end would close the
// socket under the others.
class HostConnection {
 public:
  explicit HostConnection(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;
  ~HostConnection() {
    // Posted because the destructor may run off the strand; the captured pointer keeps the socket
    // alive until the handler has run.
    asio::post(socket_->strand_, [socket = socket_] { socket->close(); });
  }
  [[nodiscard]] const std::shared_ptr<Socket>& socket() const { return socket_; }

 private:
  std::shared_ptr<Socket> socket_;
};

asio::awaitable<Result<void>> Socket::open(std::string url, std::optional<std::string> bearer) {
  ws::DialOptions options;
  options.bearer = std::move(bearer);
  auto dialled = co_await ws::dial(std::move(url), std::move(options));
  if (!dialled) {
    if (const auto& refusal = dialled.error().refusal) {
      std::string text = fmt::format("the host refused the connection with HTTP status {}", refusal->status);
      if (!refusal->body.empty()) text += ": " + refusal->body;
      co_return fail(std::move(text));
    }
    co_return std::unexpected(std::move(dialled.error().error));
  }
  ws_ = std::move(*dialled);
  // close() may have run while the dial was suspended, when there was no ws_ for it to close.
  if (closed_) {
    ws_->close();
    co_return fail(std::string(kClosed));
  }
  // Unreadable messages and those that aren't a hello are skipped, so this loop has no end of its
  // own; connect_host's time limit bounds the wait.
  for (;;) {
    auto text = co_await ws_->read_text();
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (!*text) co_return fail(std::string(kClosed));
    auto message = protocol::parse_server_message(std::move(**text));
    if (!message) continue;
    auto* hello = std::get_if<protocol::ServerMessage::Hello>(&*message);
    if (!hello) continue;
    if (hello->protocol != protocol::kProtocolRevision) co_return fail(protocol_refusal(hello->version, hello->protocol));
    co_return Result<void>{};
  }
}

void Socket::deliver(Result<protocol::ServerMessage> message, std::optional<std::uint64_t> reply_to) {
  std::lock_guard lock(mutex_);
  if (!message) {
    // Copied before the message is moved into the reply. Setting ended_ under the lock that
    // request() registers under means a request either sees it or is already pending and gets the
    // error.
    ended_ = message.error();
    if (pending_) pending_->reply.send(std::move(message));
    pending_.reset();
    return;
  }
  // A message without reply_to matches nothing. If request 1 timed out and request 2 is pending, a
  // late reply to 1 fails this test and is dropped.
  if (pending_ && reply_to == pending_->id) {
    pending_->reply.send(std::move(message));
    pending_.reset();
  }
}

asio::awaitable<void> Socket::read_loop(std::shared_ptr<Socket> self) {
  for (;;) {
    auto text = co_await self->ws_->read_text();
    // A read ends in an error, in an empty value when the connection has closed, or in text; the
    // first two stop the reader for good.
    if (!text || !*text) {
      self->deliver(text ? fail(std::string(kClosed)) : std::unexpected(std::move(text.error())), std::nullopt);
      co_return;
    }
    auto message = protocol::parse_server_message(std::move(**text));
    if (!message) continue;
    // The id is read from the message's JSON value, which has to be built before the message is
    // moved away.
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
    // Registered before the write, as the reply could otherwise reach the reader while nobody is
    // pending.
    pending_ = Pending{request.id(), reply};
  }
  auto text = protocol::serialize_client_message(request);
  auto self = shared_from_this();
  auto write = [self, text = std::move(text)]() mutable -> asio::awaitable<Result<void>> {
    co_return co_await self->ws_->write_text(std::move(text));
  };
  auto written = co_await asio::co_spawn(strand_, std::move(write), asio::use_awaitable);
  if (!written) {
    std::lock_guard lock(mutex_);
    pending_.reset();
    co_return std::unexpected(AskFailure{std::move(written.error())});
  }
  auto got = co_await reply.wait_for(limit);
  if (!got) {
    std::lock_guard lock(mutex_);
    pending_.reset();
    // Whole seconds, rounded down: a limit of 1500 ms reads "1s". This is the one failure that
    // sets no_reply.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    co_return std::unexpected(AskFailure{Error(fmt::format("no reply in {}s", secs)), true});
  }
  if (!*got) co_return std::unexpected(AskFailure{std::move(got->error())});
  co_return std::move(**got);
}

asio::awaitable<Result<std::shared_ptr<HostConnection>>> connect_host(const protocol::HostInfo& row,
                                                                      std::chrono::milliseconds limit) {
  if (row.error) co_return fail(*row.error);
  // Text that is no address at all fails as it is; an address the socket
  // can't dial (another scheme, no host) fails in reaching it.
  if (auto parsed = boost::urls::parse_uri(row.url); !parsed) co_return fail(parsed.error().message());
  if (row.bearer && !ws::header_value_ok(*row.bearer)) co_return fail("failed to parse header value");
  // Failures of the dial and greeting get the address in front; the checks above return their text
  // bare.
  auto reach = [&row](Error e) { return std::unexpected(std::move(e).context("cannot reach " + row.url)); };

  auto connection = std::make_shared<Socket>(co_await asio::this_coro::executor);
  async::Oneshot<Result<void>> opened(connection->strand_);
  // Copies the url and bearer rather than referring to the row, because after a timeout the dial
  // can outlive this call.
  auto open = [connection, opened, url = row.url, bearer = row.bearer]() -> asio::awaitable<void> {
    opened.send(co_await connection->open(url, bearer));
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
  // The connection is held by value in this coroutine, so the caller may drop its own pointer
  // without closing the socket in mid-exchange.
  auto socket = connection->socket();
  co_return co_await socket->request(std::move(request), limit);
}

}  // namespace velmoran::service::orchestration
