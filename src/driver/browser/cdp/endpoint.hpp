#pragma once

// The texts of DevTools endpoint URLs, read without any network activity:
// which URLs may be connected to, their port, and the loopback forms a
// browser reports its endpoint in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quv::browser::cdp {

// The host of a plain ws:// URL to one of the loopback names, compared
// exactly: "127.0.0.1", "localhost" or "::1" (written in brackets).
// Otherwise "endpoint URL must use the ws:// scheme: <url>" or "endpoint host
// <host> is not loopback: <url>".
velmoran::Result<std::string> loopback_endpoint_host(std::string_view url);

// The port of a ws:// URL's authority (after the last ":", or after "]:"
// when bracketed), or none; the host is not looked at.
std::optional<std::uint16_t> endpoint_port(std::string_view url);

struct LoopbackWsUrl {
  std::uint16_t port = 0;
  std::string path;  // from the first "/" to the end
};
// A URL that begins with `prefix` (exactly) and goes on with a decimal port
// and a "/": that port and the rest from the "/".
std::optional<LoopbackWsUrl> split_loopback_ws_url(std::string_view url, std::string_view prefix);

// An unsigned decimal number of ASCII digits with at most one leading "+",
// at most `max`; none otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace quv::browser::cdp
