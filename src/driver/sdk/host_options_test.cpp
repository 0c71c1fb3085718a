// A host's explicit options: resolved against themselves before anything
// is built, then the process's one runtime under the ceiling they give.

#include <gtest/gtest.h>

#include <cstdlib>

#include "driver/sdk/host_options.hpp"

namespace quv::sdk {
namespace {

using M = policy::PermissionMode;

AbiDriverOptions with_authorization(std::vector<M> modes, std::uint64_t ttl, std::uint64_t idle, bool acknowledged = false) {
  AbiRuntimeAuthorizationOptions a;
  a.allowed_modes = std::move(modes);
  a.compatibility_mode = M::standard;
  a.unrestricted_acknowledged = acknowledged;
  a.max_session_ttl_seconds = ttl;
  a.max_idle_ttl_seconds = idle;
  return {true, std::move(a)};
}

runtime::DirectRuntimeOptions headless() {
  runtime::DirectRuntimeOptions host;
  host.not_interactive_reason = [] { return std::optional<std::string>(); };
  return host;
}

TEST(HostOptions, RefusedOptionsBuildNothing) {
  const struct {
    AbiDriverOptions options;
    std::string refusal;
  } cases[] = {
      {with_authorization({}, 3600, 600), "runtime authorization ceiling must allow at least one mode"},
      {with_authorization({M::standard}, 3600, 0),
       "runtime authorization ceiling TTLs must be non-zero and idle TTL cannot exceed session TTL"},
      {with_authorization({M::standard}, 3600, 3601),
       "runtime authorization ceiling TTLs must be non-zero and idle TTL cannot exceed session TTL"},
      {with_authorization({M::standard, M::unrestricted}, 3600, 600),
       "unrestricted runtime ceiling requires trusted launch-time acknowledgement"},
  };
  for (const auto& c : cases) {
    auto made = configure_host_options(c.options, headless());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, c.refusal);
  }
  // None of them took the process's one runtime.
  auto made = configure_host_options(with_authorization({M::standard, M::bounded, M::standard}, 3600, 3600), headless());
  ASSERT_TRUE(made) << made.error().message;
  const auto& ceiling = *(*made)->engine()->ceiling();
  EXPECT_EQ(ceiling.allowed_modes, (std::set<M>{M::standard, M::bounded}));
  EXPECT_EQ(ceiling.max_session_ttl, (policy::Lifetime{3600, 0}));
  EXPECT_EQ(ceiling.max_idle_ttl, (policy::Lifetime{3600, 0}));
  EXPECT_TRUE(ceiling.session_mode_delegation_enabled);
  EXPECT_EQ(configure_host_options(with_authorization({M::standard}, 60, 60), headless()).error().message,
            "runtime_already_exists: one direct Quv Driver runtime is already active in this process");
}

TEST(HostOptions, TheRuntimeRunsInTheModeTheHostClaims) {
  ASSERT_EQ(std::getenv("QUV_DRIVER_PERMISSION_MODE"), nullptr);
  auto options = with_authorization({M::unrestricted}, 3600, 600, true);
  options.authorization->compatibility_mode = M::unrestricted;
  auto made = configure_host_options(options, headless());
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ((*made)->engine()->authorization().mode, M::unrestricted);
  auto fresh = (*made)->engine()->fresh_authorization();
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->mode, M::unrestricted);
}

TEST(HostOptions, WithoutAuthorizationTheEnvironmentApplies) {
  auto resolved = resolve_host_options(AbiDriverOptions{true, std::nullopt});
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->ceiling);
  EXPECT_FALSE(resolved->compatibility_mode);
  EXPECT_TRUE(resolved->claude_code_compatibility);
  auto explicit_one = resolve_host_options(with_authorization({M::standard}, 60, 30));
  ASSERT_TRUE(explicit_one);
  EXPECT_EQ(explicit_one->compatibility_mode, M::standard);
}

}  // namespace
}  // namespace quv::sdk
