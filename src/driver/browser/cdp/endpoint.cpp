#include "driver/browser/cdp/endpoint.hpp"

#include <array>
#include <limits>

#include "base/text.hpp"

namespace quv::browser::cdp {

namespace {

constexpr std::string_view kScheme = "ws://";

// The text after "ws://" up to the first "/".
std::string_view authority_of(std::string_view url) {
  auto rest = url.substr(kScheme.size());
  return rest.substr(0, rest.find('/'));
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  auto value = velmoran::text::plus_decimal(text);
  if (!value || *value > max) return std::nullopt;
  return value;
}

velmoran::Result<std::string> loopback_endpoint_host(std::string_view url) {
  if (!url.starts_with(kScheme)) return velmoran::fail("endpoint URL must use the ws:// scheme: " + std::string(url));
  const auto authority = authority_of(url);
  std::string_view host;
  if (authority.starts_with('[')) {
    host = authority.substr(1, authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.rfind(':'));
  }
  static constexpr std::array<std::string_view, 3> kLoopback{"127.0.0.1", "localhost", "::1"};
  for (auto name : kLoopback) {
    if (host == name) return std::string(host);
  }
  return velmoran::fail("endpoint host " + std::string(host) + " is not loopback: " + std::string(url));
}

std::optional<std::uint16_t> endpoint_port(std::string_view url) {
  if (!url.starts_with(kScheme)) return std::nullopt;
  const auto authority = authority_of(url);
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto mark = authority.find("]:");
    if (mark == std::string_view::npos) return std::nullopt;
    port = authority.substr(mark + 2);
  } else {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    port = authority.substr(colon + 1);
  }
  auto value = parse_unsigned(port, std::numeric_limits<std::uint16_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<LoopbackWsUrl> split_loopback_ws_url(std::string_view url, std::string_view prefix) {
  if (!url.starts_with(prefix)) return std::nullopt;
  const auto rest = url.substr(prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  auto port = parse_unsigned(rest.substr(0, slash), std::numeric_limits<std::uint16_t>::max());
  if (!port) return std::nullopt;
  return LoopbackWsUrl{static_cast<std::uint16_t>(*port), std::string(rest.substr(slash))};
}

}  // namespace quv::browser::cdp
