#include "service/startup/forge_check.hpp"

#include <gtest/gtest.h>

namespace velmoran::service::startup {
namespace {

TEST(ForgeCheck, WithoutAGoodUrlOnlyApiKeysAreTaken) {
  EXPECT_EQ(forge_check_settings(std::nullopt, "/nowhere").audience.error().message,
            "this service has no [public] url in service.toml");
  EXPECT_EQ(forge_check_settings("ftp://box", "/nowhere").audience.error().message,
            "this service's [public] url is invalid (unsupported scheme ftp://)");
  EXPECT_EQ(forge_check_settings("https://box", "/nowhere").audience.error().message,
            "this service's [public] url is invalid (unsupported scheme https://)");
  EXPECT_EQ(forge_check_settings("box.example:7788", "/nowhere").audience, "ws://box.example:7788/ws");
  auto good = forge_check_settings("WSS://Host.example:443", "/nowhere");
  EXPECT_EQ(good.audience, "wss://host.example/ws");
  EXPECT_EQ(good.sign_in().state, forge::ForgeStatus::State::not_signed_in);
}

}  // namespace
}  // namespace velmoran::service::startup
