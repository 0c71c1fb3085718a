#pragma once

// The port and the addresses the service listens on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/result.hpp"
#include "service/commands/dirs.hpp"

namespace velmoran::service::startup {

inline constexpr std::uint16_t kDefaultPort = commands::kNightly ? 7776 : 7777;

struct ListenAddress {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  // "ip:port", an IPv6 address in brackets.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

// An optional "+" and decimal digits that fit 16 bits.
std::optional<std::uint16_t> parse_port(std::string_view text);

// "1.2.3.4:80" or "[::1]:80".
Result<ListenAddress> parse_socket_address(std::string_view text);

// Splits at `separator`, trims each piece and keeps the IP addresses in
// order; the other pieces are skipped.
std::vector<boost::asio::ip::address> parse_addresses(std::string_view text, char separator);

// VELMORAN_PORT, else the default port; a text that is not a port is ignored.
std::uint16_t service_port();

// VELMORAN_BIND's addresses when it is set; otherwise 127.0.0.1 and the
// tailnet's addresses. Blocks while `tailscale ip` runs, at most `tailnet_limit`.
std::vector<ListenAddress> bind_addresses(std::uint16_t port, std::chrono::milliseconds tailnet_limit);

// The standard output of `tailscale ip` (its standard error apart), or none when it could not run, failed
// or did not end within `limit` (then it is killed).
std::optional<std::string> tailscale_ip_output(std::chrono::milliseconds limit);

}  // namespace velmoran::service::startup
