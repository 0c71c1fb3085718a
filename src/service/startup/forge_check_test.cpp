#include "service/startup/forge_check.hpp"

#include <gtest/gtest.h>

namespace velmoran::service::startup {
namespace {

TEST(ForgeCheck, TheAudienceIsThePublicUrlAsAHostAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"box", "ws://box:7777/ws"},
      {"WS://Box:9000", "ws://box:9000/ws"},
      {"box/Path", "ws://box:7777/Path"},
      {"wss://example:443/ws", "wss://example/ws"},
      {"wss://example", "wss://example/ws"},
      {"ws://example:443", "ws://example:443/ws"},
      {"box/", "ws://box:7777/"},
      {"[::1]", "ws://[::1]:7777/ws"},
      {"  [::1]:9000/ws ", "ws://[::1]:9000/ws"},
      {"https://host.example", "unsupported scheme https://"},
      {"://box", "unsupported scheme ://"},
      {"ws://", "missing host name"},
      {"ws:///ws", "missing host name"},
      {"   ", "empty host address"},
  };
  for (const auto& [address, expected] : cases) {
    auto got = host_ws_address(address);
    EXPECT_EQ(got ? *got : got.error().full(), expected) << address;
  }
}

TEST(ForgeCheck, WithoutAGoodUrlOnlyApiKeysAreTaken) {
  EXPECT_EQ(forge_check_settings(std::nullopt, "/nowhere").audience.error(),
            "this service has no [public] url in service.toml");
  EXPECT_EQ(forge_check_settings("ftp://box", "/nowhere").audience.error(),
            "this service's [public] url is invalid (unsupported scheme ftp://)");
  auto good = forge_check_settings("wss://host.example", "/nowhere");
  EXPECT_EQ(good.audience, "wss://host.example/ws");
  EXPECT_EQ(good.sign_in().state, forge::ForgeStatus::State::not_signed_in);
}

}  // namespace
}  // namespace velmoran::service::startup
