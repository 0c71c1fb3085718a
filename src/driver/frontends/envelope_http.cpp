#include "driver/frontends/envelope_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <list>
#include <variant>

#include "base/async.hpp"
#include "base/json_tree.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "driver/frontends/http_head.hpp"

namespace quv::frontends {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "quv_driver::envelope_http";
constexpr std::size_t kConnectionLimit = 64;
constexpr std::size_t kHeadLimit = 16384;
constexpr std::size_t kHeadStep = 1024;
constexpr std::uint64_t kBodyLimit = 1'048'576;
constexpr std::size_t kGenerationLimit = 128;
constexpr auto kReadWithin = std::chrono::seconds(10);
constexpr auto kWriteWithin = std::chrono::seconds(10);
constexpr auto kPruneEvery = std::chrono::seconds(30);

using sdk::EnvelopeHttpRefusal;
using Read = std::variant<sdk::EnvelopeHttpRequest, EnvelopeHttpRefusal>;

// The first phase: a request, or the first refusal in the listener's order.
asio::awaitable<Read> read_request(HttpReader& reader) {
  switch (co_await reader.read_head(kHeadLimit, kHeadStep)) {
    case HttpReader::HeadEnd::complete: break;
    case HttpReader::HeadEnd::closed: co_return EnvelopeHttpRefusal{"incomplete_headers", 400};
    case HttpReader::HeadEnd::too_large: co_return EnvelopeHttpRefusal{"headers_too_large", 431};
    case HttpReader::HeadEnd::failed: co_return EnvelopeHttpRefusal{"read_failed", 400};
  }
  auto head = parse_strict_head(reader.take_head());
  if (!head && head.error() == HeadFault::unfinished) co_return EnvelopeHttpRefusal{"incomplete_headers", 400};
  if (!head) co_return EnvelopeHttpRefusal{"invalid_http", 400};
  if (head->version != "HTTP/1.1") co_return EnvelopeHttpRefusal{"http_1_1_required", 400};
  if (head->method != "POST" && head->method != "DELETE") co_return EnvelopeHttpRefusal{"unsupported_method", 405};
  const std::string& path = head->target;
  if (path.empty() || path.front() != '/' || path.find_first_of("?#%") != std::string::npos) {
    co_return EnvelopeHttpRefusal{"invalid_path", 400};
  }
  std::optional<std::uint64_t> length;
  std::optional<std::string> generation;
  for (const auto& [name, value] : head->fields) {
    if (header_name_is(name, "origin")) co_return EnvelopeHttpRefusal{"browser_origin_forbidden", 403};
    if (header_name_is(name, "transfer-encoding")) co_return EnvelopeHttpRefusal{"transfer_encoding_forbidden", 400};
    if (header_name_is(name, "content-length")) {
      if (length || value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        co_return EnvelopeHttpRefusal{"invalid_content_length", 400};
      }
      auto number = velmoran::text::plus_decimal(value);
      if (!number) co_return EnvelopeHttpRefusal{"body_too_large", 413};
      length = *number;
    } else if (header_name_is(name, "x-quv-driver-generation")) {
      if (generation || value.empty() || value.size() > kGenerationLimit || !velmoran::text::is_valid_utf8(value)) {
        co_return EnvelopeHttpRefusal{"invalid_generation", 400};
      }
      generation = value;
    }
  }
  if (length && *length > kBodyLimit) co_return EnvelopeHttpRefusal{"body_too_large", 413};
  if (!length && head->method == "POST") co_return EnvelopeHttpRefusal{"content_length_required", 411};
  sdk::EnvelopeHttpRequest request{head->method, path, {}, std::move(generation)};
  if (!co_await reader.read_body(static_cast<std::size_t>(length.value_or(0)), request.body)) {
    co_return EnvelopeHttpRefusal{"incomplete_body", 400};
  }
  co_return request;
}

std::string refusal_body(std::string_view code) {
  return velmoran::json::write_sorted(boost::json::object{{"error", code}});
}

struct Listener {
  std::shared_ptr<sdk::EnvelopeConnectionRegistry> registry;
  EnvelopeHttpOptions options;
  std::size_t connections = 0;
  std::list<asio::cancellation_signal> running;

  // One request from first byte to close; reports nothing.
  asio::awaitable<void> handle_envelope_http_connection(tcp::socket socket) {
    HttpReader reader(socket);
    auto& clock = *options.clock;
    auto read = co_await (read_request(reader) || velmoran::async::sleep(clock, kReadWithin));
    std::string body;
    unsigned status = 200;
    // The race flattens the read's variant: request, refusal, or the deadline.
    if (read.index() == 2) {
      status = 408;
      body = refusal_body("read_timeout");
    } else if (auto* refused = std::get_if<EnvelopeHttpRefusal>(&read)) {
      status = refused->status;
      body = refusal_body(refused->code);
    } else {
      auto answered =
          co_await sdk::handle_remote_request(registry, std::move(std::get<sdk::EnvelopeHttpRequest>(read)));
      if (answered) {
        // Members in byte order at every depth, numbers in our own form.
        body = velmoran::json::write_sorted(*answered);
      } else {
        status = answered.error().status;
        body = refusal_body(answered.error().code);
      }
    }
    const std::string text = envelope_http_response(status, body);
    auto write = [&]() -> asio::awaitable<void> {
      co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    };
    co_await (write() || velmoran::async::sleep(clock, kWriteWithin));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> prune_loop(std::shared_ptr<bool> stopped) {
    while (!*stopped) {
      sdk::prune_idle_connections(*registry);
      co_await velmoran::async::sleep(*options.clock, kPruneEvery);
    }
  }
};

}  // namespace

std::string envelope_http_response(unsigned status, std::string_view body) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " Response\r\nContent-Type: application/json\r\nContent-Length: ";
  text += std::to_string(body.size());
  text += "\r\nConnection: close\r\n\r\n";
  text += body;
  return text;
}

asio::awaitable<void> serve_envelope_http(tcp::acceptor acceptor, std::shared_ptr<sdk::EnvelopeConnectionRegistry> registry,
                                          EnvelopeHttpOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = std::make_shared<Listener>(Listener{std::move(registry), std::move(options), 0, {}});
  auto stopped = std::make_shared<bool>(false);
  asio::cancellation_signal prune_stop;
  asio::co_spawn(ex, listener->prune_loop(stopped), asio::bind_cancellation_slot(prune_stop.slot(), asio::detached));
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    make_socket_non_inheritable(socket, kTarget);
    // The socket admits every local user: the peer's owner is looked up.
    auto owner = velmoran::platform::tcp_peer_uid(socket.native_handle());
    if (!owner || *owner != ::getuid()) {
      velmoran::log::warn(kTarget, "envelope connection of another user rejected before request parsing");
      continue;
    }
    if (listener->connections >= kConnectionLimit) continue;
    ++listener->connections;
    auto signal = listener->running.emplace(listener->running.end());
    asio::co_spawn(ex, listener->handle_envelope_http_connection(std::move(socket)),
                   asio::bind_cancellation_slot(signal->slot(), [listener, signal](std::exception_ptr) {
                     --listener->connections;
                     listener->running.erase(signal);
                   }));
  }
  *stopped = true;
  prune_stop.emit(asio::cancellation_type::terminal);
  for (auto& signal : listener->running) signal.emit(asio::cancellation_type::terminal);
}

}  // namespace quv::frontends
