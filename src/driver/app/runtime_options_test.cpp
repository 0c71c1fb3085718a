#include "driver/app/runtime_options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quv::app {
namespace {

TEST(Options, TheTransportIsDirectWithoutASocket) {
  ::unsetenv("QUV_DRIVER_EMBEDDED");
  EXPECT_EQ(configure_mcp_transport(std::nullopt, false), true);
  EXPECT_EQ(configure_mcp_transport("/s", false), false);
  EXPECT_EQ(configure_mcp_transport("/s", true).error().message, "--direct and --socket are mutually exclusive");
  ::setenv("QUV_DRIVER_EMBEDDED", "true", 1);  // only "1" is embedded
  EXPECT_EQ(configure_mcp_transport(std::nullopt, false), true);
  ::setenv("QUV_DRIVER_EMBEDDED", "1", 1);
  EXPECT_EQ(configure_mcp_transport(std::nullopt, false).error().message,
            "embedded hosts must provide their private service endpoint with --socket");
  ::unsetenv("QUV_DRIVER_EMBEDDED");
}

}  // namespace
}  // namespace quv::app
