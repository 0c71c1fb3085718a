#include "agent/mcp/callback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <cctype>

#include "base/text.hpp"

namespace velmoran::agent::mcp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMostRequestBytes = 16383;
constexpr auto kReadLimit = 5s;

// The request's bytes up to its empty line, in reads of at most 1 KiB,
// stopping once past 16 KiB; whatever came before the end of the stream or
// a read error.
asio::awaitable<std::string> read_request_head(tcp::socket& socket) {
  std::string buffer;
  char area[1024];
  while (buffer.size() <= kMostRequestBytes && buffer.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(area), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    buffer.append(area, n);
  }
  co_return buffer;
}

// The request head within 5 s; none when the time ran out first, and the
// connection is closed then, so a read the limit missed fails at once.
asio::awaitable<std::optional<std::string>> read_callback_request(tcp::socket& socket) {
  asio::steady_timer timer(socket.get_executor(), kReadLimit);
  bool late = false;
  // A limit that ran out as the reading ended may still run after this
  // frame is gone: `done` tells it so (the strand orders both).
  auto done = std::make_shared<bool>(false);
  timer.async_wait([&, done](boost::system::error_code ec) {
    if (ec || *done) return;
    late = true;
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  std::string head = co_await read_request_head(socket);
  *done = true;
  timer.cancel();
  if (late) co_return std::nullopt;
  co_return head;
}

// A message as page text: "&" and "<" are all that element text needs
// escaped.
std::string page_text(std::string_view message) {
  std::string out;
  for (char c : message) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else {
      out += c;
    }
  }
  return out;
}

asio::awaitable<void> write_callback_page(tcp::socket& socket, std::string_view status, std::string_view message) {
  std::string page = callback_page(status, message);
  (void)co_await asio::async_write(socket, asio::buffer(page), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// The target as a strict URI reference reads it: bytes a browser leaves as
// they are (`|`, `{`, `"`, non-ASCII, a stray `%`, brackets past the
// address) percent-escaped, as a browser's own URL parser escapes them,
// which decodes to the same query.
std::string escaped_target(std::string_view target) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/?";
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  bool in_query = false, in_fragment = false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    const bool valid_escape = c == '%' && i + 2 < target.size() && hex(target[i + 1]) && hex(target[i + 2]);
    const bool bracket = (c == '[' || c == ']') && !in_query && !in_fragment;
    if (std::isalnum(static_cast<unsigned char>(c)) || kKept.find(c) != std::string_view::npos || valid_escape ||
        bracket || (c == '#' && !in_fragment)) {
      in_query = in_query || c == '?';
      in_fragment = in_fragment || c == '#';
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

asio::awaitable<void> serve_callback_connection(tcp::socket socket, std::string path, std::string state,
                                                CallbackOutcome outcome) {
  auto request = co_await read_callback_request(socket);
  if (!request) co_return;
  std::string text = text::lossy_utf8(*request);
  std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) co_return;
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) co_return;
  std::string_view target = line.substr(blank + 1);
  target = target.substr(0, target.find(' '));
  const std::string escaped = escaped_target(target);
  auto reference = boost::urls::parse_uri_reference(escaped);
  if (!reference) co_return;
  boost::urls::url resolved;
  if (!boost::urls::resolve(boost::urls::url_view("http://localhost/"), *reference, resolved)) co_return;
  const QueryParams params = query_map(resolved.encoded_query());
  if (resolved.encoded_path() != path) {
    co_await write_callback_page(socket, "404 Not Found", "Not found");
    co_return;
  }
  auto given = params.find("state");
  if (given == params.end() || given->second != state) {
    co_await write_callback_page(socket, "400 Bad Request",
                                 "This sign-in isn't waiting any more: start it again from Velmoran.");
    co_return;
  }
  CallbackResult result = parse_callback(params, state);
  // Named first: g++ 12 destroys a temporary inside co_await twice.
  const std::string message =
      result ? "Back to Velmoran, which finishes the sign-in: this page can be closed." : page_text(result.error().message);
  co_await write_callback_page(socket, "200 OK", message);
  // A sign-in that took another answer first, or ended, drops this one.
  outcome.send(std::move(result));
}

// `self` keeps the acceptor alive while the loop runs.
asio::awaitable<void> accept_loop([[maybe_unused]] std::shared_ptr<CallbackListener> self, tcp::acceptor& acceptor, std::string path,
                                  std::string state, CallbackOutcome outcome) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      outcome.send(fail("Couldn't take the browser's connection: " + ec.message()));
      co_return;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve_callback_connection(std::move(socket), path, state, outcome), asio::detached);
  }
}

}  // namespace

std::string callback_page(std::string_view status, std::string_view message) {
  std::string body = "<!doctype html><meta charset=utf-8><title>Velmoran</title><body style=\""
                     "font:16px system-ui;display:grid;place-items:center;height:90vh\"><p>" +
                     std::string(message) + "</p>";
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::expected<std::shared_ptr<CallbackListener>, boost::system::error_code> CallbackListener::bind(
    const asio::any_io_executor& executor, bool ipv6, std::uint16_t port) {
  auto strand = asio::make_strand(executor);
  tcp::acceptor acceptor(strand);
  const tcp::endpoint at(ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                              : asio::ip::address(asio::ip::address_v4::loopback()),
                         port);
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  const std::uint16_t bound = acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(ec);
  return std::make_shared<CallbackListener>(strand, std::move(acceptor), bound);
}

CallbackListener::~CallbackListener() = default;

void CallbackListener::serve(std::string path, std::string state, CallbackOutcome outcome) {
  asio::co_spawn(strand_, accept_loop(shared_from_this(), acceptor_, std::move(path), std::move(state),
                                      std::move(outcome)),
                 asio::detached);
}

void CallbackListener::close() {
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

}  // namespace velmoran::agent::mcp
