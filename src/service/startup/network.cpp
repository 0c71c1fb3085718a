#include "service/startup/network.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/text.hpp"

namespace velmoran::service::startup {

std::string ListenAddress::text() const {
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), port)
                    : fmt::format("{}:{}", ip.to_string(), port);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

Result<ListenAddress> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return fail("invalid socket address syntax");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return fail("invalid socket address syntax");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  auto ip = text.starts_with('[') ? boost::asio::ip::address(boost::asio::ip::make_address_v6(host, ec))
                                  : boost::asio::ip::address(boost::asio::ip::make_address_v4(host, ec));
  // The port takes digits only: no sign here.
  auto number = port.starts_with('+') ? std::nullopt : parse_port(port);
  if (ec || !number) return fail("invalid socket address syntax");
  return ListenAddress{ip, *number};
}

std::vector<boost::asio::ip::address> parse_addresses(std::string_view text, char separator) {
  std::vector<boost::asio::ip::address> out;
  while (true) {
    auto end = text.find(separator);
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(text::trim(text.substr(0, end)), ec);
    if (!ec) out.push_back(ip);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::uint16_t service_port() {
  const char* text = std::getenv("VELMORAN_PORT");
  if (text == nullptr) return kDefaultPort;
  return parse_port(text).value_or(kDefaultPort);
}

std::vector<ListenAddress> bind_addresses(std::uint16_t port, std::chrono::milliseconds tailnet_limit) {
  std::vector<boost::asio::ip::address> ips;
  // A value that is not UTF-8 counts as none.
  if (const char* bind = std::getenv("VELMORAN_BIND"); bind != nullptr && text::is_valid_utf8(bind)) {
    ips = parse_addresses(bind, ',');
  } else {
    ips.push_back(boost::asio::ip::make_address_v4("127.0.0.1"));
    if (auto output = tailscale_ip_output(tailnet_limit)) {
      // Lines that are no address are skipped.
      auto found = parse_addresses(text::lossy_utf8(*output), '\n');
      ips.insert(ips.end(), found.begin(), found.end());
    }
  }
  std::vector<ListenAddress> out;
  for (const auto& ip : ips) out.push_back({ip, port});
  return out;
}

}  // namespace velmoran::service::startup
