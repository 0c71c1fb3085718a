/*
 * Runs the endpoint URL readers over tables of URLs, with no socket opened. Each table pairs a URL
 * with what the reader must give, an error text or an empty optional included, and a loop checks
 * the rows in turn. The URL is printed with a mismatch, so a row needs no name of its own.
 */
#include "driver/browser/cdp/endpoint.hpp"

#include <gtest/gtest.h>

namespace quv::browser::cdp {
namespace {

TEST(EndpointUrl, OnlyPlainWsToALoopbackNamePasses) {
  struct Case {
    const char* url;
    // Holds the expected host or the whole error message: the loop turns the result into one
    // string either way, so a row tells which outcome it wants only by its text.
    const char* host_or_error;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/a", "127.0.0.1"},
      {"ws://localhost:9222/devtools/browser/a", "localhost"},
      {"ws://[::1]:9222/devtools/browser/a", "::1"},
      // The host is what stands before the last colon; a missing "]" keeps the rest.
      {"ws://::1:9222/x", "::1"},
      {"ws://[::1", "::1"},
      {"ws://127.0.0.1", "127.0.0.1"},
      {"wss://127.0.0.1:9222/x", "endpoint URL must use the ws:// scheme: wss://127.0.0.1:9222/x"},
      {"WS://127.0.0.1:9222/x", "endpoint URL must use the ws:// scheme: WS://127.0.0.1:9222/x"},
      {"ws:/", "endpoint URL must use the ws:// scheme: ws:/"},
      {"ws://LOCALHOST:9222/x", "endpoint host LOCALHOST is not loopback: ws://LOCALHOST:9222/x"},
      {"ws://127.0.0.2:9222/x", "endpoint host 127.0.0.2 is not loopback: ws://127.0.0.2:9222/x"},
      {"ws://user@127.0.0.1:9222/x", "endpoint host user@127.0.0.1 is not loopback: ws://user@127.0.0.1:9222/x"},
      {"ws://:9222/x", "endpoint host  is not loopback: ws://:9222/x"},
      {"ws://[::2]:9222/x", "endpoint host ::2 is not loopback: ws://[::2]:9222/x"},
  };
  for (const auto& c : cases) {
    auto host = loopback_endpoint_host(c.url);
    EXPECT_EQ(host ? *host : host.error().message, c.host_or_error) << c.url;
  }
}

TEST(EndpointUrl, PortOfTheAuthority) {
  struct Case {
    const char* url;
    std::optional<std::uint16_t> port;
  };
  // A leading plus is accepted and zero is a port like another, so "+0" gives 0. The limit is 16
  // bits: 65535 passes and 65536 gives none. In the bracketed rows the colons inside the address
  // must not be taken for the port's.
  const Case cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/a", 9222},
      {"ws://[::1]:9222/x", 9222},
      {"ws://127.0.0.1:+0", 0},
      {"ws://host:65535", 65535},
      {"ws://127.0.0.1/x", std::nullopt},
      {"ws://127.0.0.1:/x", std::nullopt},
      {"ws://127.0.0.1:+/x", std::nullopt},
      {"ws://127.0.0.1:65536/x", std::nullopt},
      {"ws://127.0.0.1:-1/x", std::nullopt},
      {"ws://[::1]/x", std::nullopt},
      {"http://127.0.0.1:9222/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_port(c.url), c.port) << c.url;
}

TEST(EndpointUrl, SplitsALoopbackPrefixPortAndPath) {
  struct Case {
    const char* url;
    const char* prefix;
    std::optional<std::uint16_t> port;
    const char* path;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/a", "ws://127.0.0.1:", 9222, "/devtools/browser/a"},
      {"ws://127.0.0.1:+80/", "ws://127.0.0.1:", 80, "/"},
      {"ws://[::1]:9222/x?y", "ws://[::1]:", 9222, "/x?y"},
      {"ws://127.0.0.1:65536/x", "ws://127.0.0.1:", std::nullopt, ""},
      {"ws://127.0.0.1:9222", "ws://127.0.0.1:", std::nullopt, ""},
      {"ws://127.0.0.1:/x", "ws://127.0.0.1:", std::nullopt, ""},
      {"ws://127.0.0.1:++80/x", "ws://127.0.0.1:", std::nullopt, ""},
      {"ws://127.0.0.1:9222/x", "ws://localhost:", std::nullopt, ""},
      {"WS://127.0.0.1:9222/x", "ws://127.0.0.1:", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto split = split_loopback_ws_url(c.url, c.prefix);
    // Stops the test on a mismatch, since the lines below read through both optionals. Refused
    // rows leave the loop here, so their empty path is never compared.
    ASSERT_EQ(split.has_value(), c.port.has_value()) << c.url;
    if (!split) continue;
    EXPECT_EQ(split->port, *c.port) << c.url;
    EXPECT_EQ(split->path, c.path) << c.url;
  }
}

}  // namespace
}  // namespace quv::browser::cdp
