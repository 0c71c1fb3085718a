#include "driver/sdk/testing/loopback_front.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <atomic>
#include <future>

#include <boost/asio/post.hpp>

#include "base/json_tree.hpp"
#include "base/loops.hpp"

namespace quv::sdk::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kBodyLimit = 32u << 20;

struct LoopbackFront::State {
  explicit State(std::shared_ptr<EnvelopeConnectionRegistry> r, std::size_t loops) : registry(std::move(r)), pool(loops) {}
  std::shared_ptr<EnvelopeConnectionRegistry> registry;
  velmoran::async::LoopPool pool;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::atomic<std::size_t> running{0};
};

namespace {

struct Running {
  std::atomic<std::size_t>& count;
  explicit Running(std::atomic<std::size_t>& c) : count(c) { ++count; }
  ~Running() { --count; }
};

// Completes once the peer has closed its side; data it sends meanwhile is
// left for the next read.
asio::awaitable<void> peer_gone(tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  char byte = 0;
  if (!ec && ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
    asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<RouteResult> route(std::shared_ptr<LoopbackFront::State> state, EnvelopeHttpRequest request) {
  Running running(state->running);
  co_return co_await handle_remote_request(state->registry, std::move(request));
}

asio::awaitable<void> serve(std::shared_ptr<LoopbackFront::State> state, tcp::socket socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [read_error, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    auto& req = parser.get();
    EnvelopeHttpRequest request{std::string(req.method_string()), std::string(req.target()), std::move(req.body()), {}};
    if (auto it = req.find("x-quv-driver-generation"); it != req.end()) request.generation = std::string(it->value());
    const bool keep_alive = req.keep_alive();
    auto routed = co_await (route(state, std::move(request)) || peer_gone(socket));
    if (routed.index() == 1) co_return;
    const RouteResult& result = std::get<0>(routed);
    http::response<http::string_body> res;
    res.version(11);
    res.result(result ? 200u : result.error().status);
    res.set(http::field::content_type, "application/json");
    res.body() = result ? velmoran::json::write_sorted(*result)
                        : velmoran::json::write_sorted(boost::json::object{{"error", result.error().code}});
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto [write_error, written] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
    if (write_error || !keep_alive) co_return;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<LoopbackFront::State> state) {
  for (;;) {
    auto executor = state->pool.next();
    tcp::socket socket(executor);
    auto [ec] = co_await state->acceptor->async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(executor, serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

LoopbackFront::LoopbackFront(std::shared_ptr<EnvelopeConnectionRegistry> registry, std::size_t loops)
    : state_(std::make_shared<State>(std::move(registry), loops)) {
  auto executor = state_->pool.next();
  state_->acceptor = std::make_unique<tcp::acceptor>(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  url_ = "http://127.0.0.1:" + std::to_string(state_->acceptor->local_endpoint().port());
  asio::co_spawn(executor, accept_loop(state_), asio::detached);
}

LoopbackFront::~LoopbackFront() {
  std::promise<void> closed;
  asio::post(state_->acceptor->get_executor(), [&] {
    boost::system::error_code ignored;
    state_->acceptor->close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  state_->pool.shutdown();
}

std::size_t LoopbackFront::running() const { return state_->running.load(); }

}  // namespace quv::sdk::testing
