#include "driver/app/runtime_options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "driver/authorization/launch_grants.hpp"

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

// The grants are read once per process: both spellings make one grant, and
// a second reading is refused and leaves the first set in place.
TEST(Options, GrantsAreKeptOnceForTheProcess) {
  for (const char* v : {"QUV_DRIVER_PERMISSION_MODE", "QUV_DRIVER_DANGEROUSLY_BYPASS_APPROVALS",
                        "QUV_DRIVER_CAPABILITY_MANIFEST_FILE", "QUV_DRIVER_CAPABILITY_MANIFEST_APPROVED",
                        "QUV_DRIVER_SESSION_POLICY_FILE", "QUV_DRIVER_SESSION_POLICY_APPROVED",
                        "QUV_DRIVER_MANAGED_POLICY_FILE", "QUV_DRIVER_POLICY_FILE"}) {
    ::unsetenv(v);
  }
  EXPECT_EQ(apply_runtime_options({.grants = {"existing_profile", ""}}).error().message, "launch grant cannot be empty");
  EXPECT_FALSE(authorization::has_launch_grant("existing_profile"));
  ASSERT_TRUE(apply_runtime_options({.grants = {"existing-profile", "existing_profile"}}));
  EXPECT_TRUE(authorization::has_launch_grant("existing_profile"));
  EXPECT_EQ(apply_runtime_options({}).error().message, "launch grants were already configured");
  EXPECT_TRUE(authorization::has_launch_grant("existing_profile"));
}

}  // namespace
}  // namespace quv::app
