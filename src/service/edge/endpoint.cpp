#include "service/edge/endpoint.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/async.hpp"
#include "base/platform.hpp"
#include "base/time.hpp"
#include "service/edge/handshakes.hpp"
#include "service/edge/ws_session.hpp"

namespace velmoran::service::edge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Reading a request's head may take this long; an upgraded connection has no
// time limit.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// After a failed accept (out of descriptors, say) the listener waits this
// long before it tries again, and logs the failure at most this often.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr auto kAcceptLogInterval = std::chrono::seconds(10);
// What the first read of an opening takes at most.
constexpr std::size_t kFirstRead = 4096;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// What is wrong with a WebSocket opening, checked before anything else reads
// the request; none when it is a proper one.
std::optional<HttpResponse> handshake_refusal(const HttpRequest& req) {
  auto refuse = [&](http::status status, std::string why) {
    HttpResponse res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "not a websocket opening: " + why;
    return res;
  };
  if (!beast::websocket::is_upgrade(req)) {
    return refuse(http::status::bad_request, "use GET with \"Connection: upgrade\" and \"Upgrade: websocket\"");
  }
  if (req[http::field::sec_websocket_version] != "13") {
    auto res = refuse(http::status::upgrade_required, "the WebSocket version must be 13");
    res.set(http::field::sec_websocket_version, "13");
    return res;
  }
  const auto key = req[http::field::sec_websocket_key];
  if (key.empty() || key.size() > 24) return refuse(http::status::bad_request, "missing Sec-WebSocket-Key");
  return std::nullopt;
}

HttpResponse plain(const HttpRequest& req, http::status status, std::string body) {
  HttpResponse res{status, req.version()};
  if (!body.empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  return res;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto address = ep.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), ep.port());
  return fmt::format("{}:{}", address.to_string(), ep.port());
}

// The answers that come before any bearer check: another path, another
// method, a request that is no WebSocket opening, a browser page.
std::optional<HttpResponse> refuse_before_bearer(const HttpRequest& req, EdgeState& state, const std::string& peer) {
  const std::string_view target = req.target();
  if (target.substr(0, target.find('?')) != "/ws") return plain(req, http::status::not_found, "");
  if (req.method() != http::verb::get) {
    auto res = plain(req, http::status::method_not_allowed, "");
    res.set(http::field::allow, "GET");
    return res;
  }
  if (auto bad = handshake_refusal(req)) return bad;
  if (req.find(http::field::origin) != req.end()) {
    // Browsers let any web page open a WebSocket to a loopback port; only
    // programs, which send no Origin, may reach a host that runs commands.
    const std::string reason = "web pages may not open this endpoint (the request has an Origin header)";
    warn_about_peer(state, kServerTarget, "refused: " + reason, peer);
    return plain(req, http::status::forbidden, reason);
  }
  return std::nullopt;
}

// Whether a connection to a loopback address of a listener without a
// bearer check comes from a program of this service's user, or of root:
// other users of a shared machine would otherwise drive its agents, which
// run commands as this user. Asked of the kernel's socket table.
asio::awaitable<std::optional<std::string>> foreign_user(EdgeState& state, beast::tcp_stream& stream) {
  error_code ec;
  const auto local = stream.socket().local_endpoint(ec);
  if (ec || !local.address().is_loopback()) co_return std::nullopt;
  const int fd = stream.socket().native_handle();
  auto lookup = [fd] { return platform::tcp_peer_uid(fd); };
  Result<uid_t> owner = fail("the check failed");
  try {
    owner = co_await async::run_blocking(state.blocking, std::move(lookup));
  } catch (const std::exception& e) {
    owner = fail(e.what());
  }
  if (!owner) co_return "could not tell whose program this is: " + owner.error().full();
  if (*owner == ::geteuid() || *owner == 0) co_return std::nullopt;
  co_return fmt::format("a program of user {}", *owner);
}

asio::awaitable<BearerCheck> check_bearer(std::shared_ptr<EdgeState> state, std::shared_ptr<const ListenerPlan> plan,
                                          std::optional<std::string> authorization) {
  const auto where = presents_forge_token(authorization) ? state->forge_checks.executor() : state->blocking;
  auto check = [state, plan, authorization = std::move(authorization)] {
    return authorize_bearer(*plan->authorizer, *state->keys, authorization, time::wall_ms() / 1000);
  };
  BearerCheck outcome = fail("");
  try {
    outcome = co_await async::run_blocking(where, std::move(check));
  } catch (const std::exception& e) {
    outcome = fail(std::string("auth check failed: ") + e.what());
  }
  co_return outcome;
}

// The stream of a connection while its opening lasts, for a close from the
// cap; read and written on the connection's loop only, so a close never
// reaches a socket that has gone, and one that comes before the connection
// is served ends it as it starts.
struct OpeningStream {
  beast::tcp_stream* stream = nullptr;
  bool closed = false;
  void close() {
    closed = true;
    if (stream) stream->close();
  }
};

asio::awaitable<void> serve_http(beast::tcp_stream stream, std::shared_ptr<EdgeState> state,
                                 std::shared_ptr<const ListenerPlan> plan, std::string peer,
                                 std::unique_ptr<Handshakes::Opening> ticket, std::shared_ptr<OpeningStream> opening) {
  if (opening->closed) co_return;
  opening->stream = &stream;
  struct Unlink {
    std::shared_ptr<OpeningStream> opening;
    ~Unlink() { opening->stream = nullptr; }
  } unlink{opening};
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    stream.expires_after(kRequestTimeout);
    if (buffer.size() == 0) {
      // The first bytes on their own: until they come the connection is
      // among the first to go at the cap.
      auto [first_ec, first] = co_await stream.async_read_some(buffer.prepare(kFirstRead), kTuple);
      if (first_ec) co_return;
      buffer.commit(first);
    }
    ticket->reached(Handshakes::Stage::heard);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return;
    ticket->reached(Handshakes::Stage::head);
    HttpRequest req = parser.release();

    std::optional<HttpResponse> answer;
    if (!plan->authorizer) {
      if (auto stranger = co_await foreign_user(*state, stream)) {
        warn_about_peer(*state, kServerTarget, "refused " + *stranger + ": this service belongs to another user", peer);
        answer = plain(req, http::status::forbidden, "this service belongs to another user");
      }
    }
    if (!answer) answer = refuse_before_bearer(req, *state, peer);
    Admission admission;
    if (!answer && plan->authorizer) {
      std::optional<std::string> authorization;
      if (auto it = req.find(http::field::authorization); it != req.end()) {
        authorization = std::string(it->value());
      }
      auto who = co_await check_bearer(state, plan, std::move(authorization));
      if (who) {
        state->log(log::Level::debug, kServerTarget, "authorized", {{"peer", peer}, {"who", who->display()}});
        if (auto* key = std::get_if<KeyPrincipal>(&*who)) admission.key_hash = std::move(key->hash);
        if (auto* account = std::get_if<ForgeAccountPrincipal>(&*who)) admission.closes_at = account->closes_at;
      } else {
        warn_about_peer(*state, kServerTarget, "refused: " + who.error().message, peer);
        answer = plain(req, http::status::unauthorized, who.error().message);
        answer->set(http::field::www_authenticate, "Bearer");
      }
    }

    if (!answer) {
      stream.expires_never();
      auto ws = std::make_shared<WsStream>(std::move(stream));
      opening->stream = &beast::get_lowest_layer(*ws);
      ws->read_message_max(kMaxMessageBytes);
      ws->set_option(connection_timeouts());
      auto [accept_ec] = co_await ws->async_accept(req, kTuple);
      if (accept_ec) co_return;
      opening->stream = nullptr;
      ticket.reset();
      co_await serve_connection(std::move(ws), std::move(state), std::move(peer), std::move(admission));
      co_return;
    }

    // Refused openings end the connection; other answers follow HTTP's keep-alive.
    const bool keep = req.keep_alive() && answer->result_int() >= 404 && answer->result_int() <= 405;
    answer->keep_alive(keep);
    answer->prepare_payload();
    auto [write_ec, written] = co_await http::async_write(stream, *answer, kTuple);
    if (write_ec || !keep) {
      error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    // The next request is an opening like any other, until its head comes.
    ticket->reached(Handshakes::Stage::silent);
  }
}

}  // namespace

beast::websocket::stream_base::timeout connection_timeouts() {
  beast::websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kRequestTimeout;
  timeouts.idle_timeout = beast::websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  return timeouts;
}

asio::awaitable<Error> serve_listener(tcp::acceptor acceptor, std::shared_ptr<EdgeState> state,
                                      ListenerPlan listener) {
  auto plan = std::make_shared<const ListenerPlan>(std::move(listener));
  auto handshakes = std::make_shared<Handshakes>(plan->max_openings, plan->max_openings_per_peer,
                                                 time::steady_clock(acceptor.get_executor()));
  error_code local_ec;
  const auto local = acceptor.local_endpoint(local_ec);
  const std::string listening = local_ec ? std::string("a listener") : endpoint_text(local);
  log::Throttle accept_failures(kAcceptLogInterval, 1);
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    auto [accept_ec, socket] = co_await acceptor.async_accept(state->loops.next(), kTuple);
    if (accept_ec == asio::error::connection_aborted) continue;
    // Only a listener that was closed ends; any other failure passes.
    if (accept_ec == asio::error::operation_aborted || accept_ec == asio::error::bad_descriptor) {
      co_return Error(accept_ec.message()).context("accept a connection");
    }
    if (accept_ec) {
      if (auto held_back = accept_failures.pass()) {
        state->log(log::Level::warn, kServerTarget,
                   fmt::format("accept a connection: {}; trying again{}", accept_ec.message(),
                               *held_back ? fmt::format(" ({} more failures not logged)", *held_back) : ""),
                   {});
      }
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(kTuple);
      continue;
    }
    error_code peer_ec;
    const auto remote = socket.remote_endpoint(peer_ec);
    std::string peer = peer_ec ? std::string("unknown") : endpoint_text(remote);
    std::string group = peer_ec ? peer : peer_group(remote.address());
    error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    if (nodelay_ec) {
      state->log(log::Level::warn, kServerTarget, "set TCP_NODELAY: " + nodelay_ec.message(), {{"peer", peer}});
    }
    // Admitted here, in the order of accepting, so the cap closes the oldest
    // whichever loop serves each connection first.
    auto executor = socket.get_executor();
    auto opening = std::make_shared<OpeningStream>();
    auto admitted = handshakes->admit(std::move(group), [executor, opening] {
      asio::post(executor, [opening] { opening->close(); });
    });
    if (admitted.flood) {
      state->log(log::Level::warn, kServerTarget, fmt::format("a flood of openings on {}: {}", listening, *admitted.flood),
                 {});
    }
    asio::co_spawn(executor,
                   serve_http(beast::tcp_stream(std::move(socket)), state, plan, std::move(peer),
                              std::move(admitted.opening), std::move(opening)),
                   asio::detached);
  }
}

}  // namespace velmoran::service::edge
