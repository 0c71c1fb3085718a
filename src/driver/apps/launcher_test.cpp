#include "driver/apps/launcher.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace quv::apps {
namespace {

TEST(Launcher, HelperResultLines) {
  struct Case {
    std::string_view output;
    std::uint32_t code;
    std::optional<std::uint32_t> pid;
    std::string_view error;
  };
  const Case cases[] = {
      {"ok 4242\n", 0, 4242, ""},
      {"  ok +17  \nrest", 0, 17, ""},
      {"ok 0\n", 0, 0, ""},
      {"ok twelve\n", 0, std::nullopt, "the standard-user launch helper reported ok twelve"},
      {"ok 4294967296\n", 0, std::nullopt, "the standard-user launch helper reported ok 4294967296"},
      {"error  could not change to the user: Operation not permitted (errno 1) \n", 1, std::nullopt,
       "could not change to the user: Operation not permitted (errno 1)"},
      {"", 1, std::nullopt, "the standard-user launch helper exited with code 0x1 without a result"},
      {"ok", 255, std::nullopt, "the standard-user launch helper exited with code 0xff without a result"},
      {"error ", 1, std::nullopt, "the standard-user launch helper exited with code 0x1 without a result"},
  };
  for (const auto& c : cases) {
    auto got = parse_helper_result(c.output, c.code);
    if (c.pid) {
      ASSERT_TRUE(got) << c.output;
      EXPECT_EQ(*got, *c.pid);
    } else {
      ASSERT_FALSE(got) << c.output;
      EXPECT_EQ(got.error().full(), c.error);
    }
  }
}

TEST(Launcher, HelperArgumentsAreCheckedBeforeAnythingRuns) {
  EXPECT_EQ(helper_arguments(-1, "/usr/bin/xterm", "-T x"),
            (std::vector<std::string>{std::string(kStandardUserLaunchFlag), "-1", "/usr/bin/xterm", "-T x"}));
  EXPECT_EQ(kStandardUserLaunchFlag.size(), 39u);
  struct Case {
    std::vector<std::string> arguments;
    std::string_view line;
  };
  const auto here = prepare_standard_user();
  const std::string not_elevated = here && !*here
                                       ? "error the launch helper runs only for an elevated driver with a standard "
                                         "user to drop to\n"
                                       : "";
  const Case cases[] = {
      {{"4", "/usr/bin/xterm", "", "extra"}, "error the launch helper received malformed arguments\n"},
      {{"4", "/usr/bin/xterm"}, "error the launch helper received malformed arguments\n"},
      {{"x", "/usr/bin/xterm", ""}, "error the launch helper received an invalid show state\n"},
      {{"+-1", "/usr/bin/xterm", ""}, "error the launch helper received an invalid show state\n"},
      {{"99999999999", "/usr/bin/xterm", ""}, "error the launch helper received an invalid show state\n"},
      {{"-1", "/usr/bin/xterm", "\"open"}, not_elevated},
  };
  for (const auto& c : cases) {
    if (c.line.empty()) continue;
    ::testing::internal::CaptureStdout();
    const int code = run_standard_user_shell_launch_helper(c.arguments);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line) << c.arguments[0];
    EXPECT_EQ(code, 1);
  }
}

// Hosted by another program, an elevated driver has no helper to drop to
// the user: it starts nothing rather than run the app as root.
TEST(Launcher, WithoutItsHelperAnElevatedLaunchStartsNothing) {
  const bool before = standard_user_helper_available.exchange(false);
  const LaunchRequest request{std::vector<std::string>{"/usr/bin/true"}, {"http://127.0.0.1/"}, 4,
                              StandardUser{65534, 65534}, new_startup_id()};
  const auto launched = execute_launch(request);
  standard_user_helper_available.store(before);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().full(),
            "The Driver is elevated and this process cannot start its standard-user shell launch helper, so no app "
            "was started. Run this host without elevation.");
}

TEST(Launcher, StartupIdsAskForNoActivation) {
  const auto id = new_startup_id();
  EXPECT_TRUE(id.starts_with("quv-")) << id;
  EXPECT_TRUE(id.ends_with("_TIME0")) << id;
  EXPECT_NE(id, new_startup_id());
}

}  // namespace
}  // namespace quv::apps
