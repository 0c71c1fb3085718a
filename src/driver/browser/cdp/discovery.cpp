#include "driver/browser/cdp/discovery.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/json/parse.hpp>

#include <array>
#include <limits>

#include "base/text.hpp"
#include "driver/browser/cdp/endpoint.hpp"

namespace quv::browser::cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The whole response, or none when the exchange failed or grew too large.
asio::awaitable<std::optional<std::string>> fetch_version_document(std::uint16_t port,
                                                                   velmoran::time::Clock::Duration limit) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(limit);
  auto [cec] = co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_nothrow);
  if (cec) co_return std::nullopt;
  const std::string request = "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request), use_nothrow);
  if (wec || written == 0) co_return std::nullopt;
  std::string response;
  std::array<char, 4096> chunk;
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_nothrow);
    if (rec == asio::error::eof) break;
    if (rec) co_return std::nullopt;
    response.append(chunk.data(), n);
    if (response.size() > kDevtoolsProbeMaxBytes) co_return std::nullopt;
    const auto end = response.find(kHeadEnd);
    if (end == std::string::npos) continue;
    auto length = response_content_length(std::string_view(response).substr(0, end));
    if (length && response.size() - end - kHeadEnd.size() >= *length) break;
  }
  co_return response;
}

}  // namespace

std::optional<std::uint64_t> response_content_length(std::string_view head) {
  // Only ASCII can match, so the bytes are read as they are.
  std::string_view rest(head);
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    auto line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    constexpr std::string_view kName = "content-length";
    if (line.find(':') != kName.size() || velmoran::text::ascii_lower(line.substr(0, kName.size())) != kName) continue;
    if (auto value = parse_unsigned(velmoran::text::trim(line.substr(kName.size() + 1)),
                                    std::numeric_limits<std::uint64_t>::max())) {
      return value;
    }
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> discover_devtools_endpoint(std::uint16_t port,
                                                                       velmoran::time::Clock::Duration limit) {
  auto response = co_await fetch_version_document(port, limit);
  if (!response) co_return std::nullopt;
  const auto end = response->find(kHeadEnd);
  if (end == std::string::npos) co_return std::nullopt;
  boost::system::error_code ec;
  auto document = boost::json::parse(std::string_view(*response).substr(end + kHeadEnd.size()), ec);
  if (ec || !document.is_object()) co_return std::nullopt;
  const auto* url = document.get_object().if_contains("webSocketDebuggerUrl");
  if (!url || !url->is_string()) co_return std::nullopt;
  for (std::string_view prefix : {"ws://127.0.0.1:", "ws://[::1]:", "ws://localhost:"}) {
    auto split = split_loopback_ws_url(std::string_view(url->get_string()), prefix);
    if (!split) continue;
    if (split->port != port) co_return std::nullopt;
    co_return "ws://127.0.0.1:" + std::to_string(split->port) + split->path;
  }
  co_return std::nullopt;
}

}  // namespace quv::browser::cdp
