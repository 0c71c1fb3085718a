#include "service/edge/endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "base/async.hpp"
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
    state.log(log::Level::warn, kServerTarget, "refused: " + reason, {{"peer", peer}});
    return plain(req, http::status::forbidden, reason);
  }
  return std::nullopt;
}

asio::awaitable<BearerCheck> check_bearer(std::shared_ptr<EdgeState> state, Authorizer authorizer,
                                          std::optional<std::string> authorization) {
  auto check = [state, authorizer = std::move(authorizer), authorization = std::move(authorization)] {
    return authorize_bearer(authorizer, *state->keys, authorization);
  };
  BearerCheck outcome = std::unexpected(std::string());
  try {
    outcome = co_await async::run_blocking(state->blocking, std::move(check));
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string("auth check failed: ") + e.what());
  }
  co_return outcome;
}

asio::awaitable<void> serve_http(beast::tcp_stream stream, std::shared_ptr<EdgeState> state,
                                 std::shared_ptr<const ListenerPlan> plan, std::string peer) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    stream.expires_after(kRequestTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return;
    HttpRequest req = parser.release();

    std::optional<HttpResponse> answer = refuse_before_bearer(req, *state, peer);
    if (!answer && plan->authorizer) {
      std::optional<std::string> authorization;
      if (auto it = req.find(http::field::authorization); it != req.end()) {
        authorization = std::string(it->value());
      }
      auto who = co_await check_bearer(state, *plan->authorizer, std::move(authorization));
      if (who) {
        state->log(log::Level::debug, kServerTarget, "authorized", {{"peer", peer}, {"who", who->display()}});
      } else {
        state->log(log::Level::warn, kServerTarget, "refused: " + who.error(), {{"peer", peer}});
        answer = plain(req, http::status::unauthorized, who.error());
        answer->set(http::field::www_authenticate, "Bearer");
      }
    }

    if (!answer) {
      stream.expires_never();
      auto ws = std::make_shared<WsStream>(std::move(stream));
      ws->read_message_max(kMaxMessageBytes);
      ws->set_option(connection_timeouts());
      auto [accept_ec] = co_await ws->async_accept(req, kTuple);
      if (accept_ec) co_return;
      co_await serve_connection(std::move(ws), std::move(state), std::move(peer));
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
  for (;;) {
    auto [accept_ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
    if (accept_ec == asio::error::connection_aborted) continue;
    if (accept_ec) co_return Error(accept_ec.message()).context("accept a connection");
    error_code peer_ec;
    const auto remote = socket.remote_endpoint(peer_ec);
    std::string peer = peer_ec ? std::string("unknown") : endpoint_text(remote);
    error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    if (nodelay_ec) {
      state->log(log::Level::warn, kServerTarget, "set TCP_NODELAY: " + nodelay_ec.message(), {{"peer", peer}});
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_http(beast::tcp_stream(std::move(socket)), state, plan, std::move(peer)),
                   asio::detached);
  }
}

}  // namespace velmoran::service::edge
