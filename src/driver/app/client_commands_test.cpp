#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "driver/app/daemon_control.hpp"
#include "driver/app/recording_command.hpp"

namespace quv::app {

namespace {

TEST(ServeArguments, EachOptionIsOneArgumentInTheLaunchOrder) {
  ServeLaunchOptions options;
  options.grants = {"existing profile", "x"};
  options.permission_mode = "bounded";
  options.capability_manifest = "/a dir/m.json";
  options.approve_capability_manifest = true;
  options.no_automation_prompts = true;
  EXPECT_EQ(serve_arguments("/s p/d.sock", options, true),
            (std::vector<std::string>{"serve", "--socket", "/s p/d.sock", "--permission-mode", "bounded",
                                      "--capability-manifest", "/a dir/m.json", "--approve-capability-manifest",
                                      "--no-automation-prompts", "--experimental-history", "--grant",
                                      "existing profile", "--grant", "x"}));
  EXPECT_TRUE(launches_plain(ServeLaunchOptions{}));
  EXPECT_FALSE(launches_plain(options));
}

// The stand-in daemon accepts "shutdown" and keeps listening.
TEST(ShutdownDaemon, NothingToStopIsSuccessAndAKeptSocketIsNot) {
  velmoran::test_support::TempDir dir;
  const std::string socket = (dir.path() / "d.sock").string();
  EXPECT_TRUE(shutdown_daemon(socket));
  velmoran::test_support::NodePeer fake("driver_fake_daemon.mjs", {socket, "{}", "{}"});
  ASSERT_EQ(fake.read_line(), "ready");
  auto kept = shutdown_daemon(socket);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message, "daemon did not stop within 2 seconds");
  EXPECT_EQ(boost::json::parse(fake.read_line()), boost::json::parse(R"({"method":"shutdown"})"));
}

TEST(ZoomSegments, ClicksUnder3600MsApartShareOneFocusedOnTheFirst) {
  using recording::RecordedClick;
  auto joined = zoom_segments({{4500, 9, 9}, {1000, 1, 2}}, 2);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].start, 400);
  EXPECT_EQ(joined[0].end, 6000);
  EXPECT_EQ(joined[0].focus_x, 1);
  EXPECT_EQ(zoom_segments({{1000, 0, 0}, {4600, 0, 0}}, 2).size(), 2u);
  EXPECT_EQ(zoom_segments({{1000, 0, 0}, {4599, 0, 0}}, 2).size(), 1u);
}

TEST(ZoomExpressions, ShortSegmentsScaleBothEasesAndNestFirstOutermost) {
  const auto one = zoom_expressions(zoom_segments({{5000, 100, 50}}, 2), 1.5, 1920, 1080);
  // 4400 to 6500 ms: the eases 1522.575 and 1015.05 shrink to 1260 and 840.
  EXPECT_EQ(one.z,
            "if(between(time,4.4,6.5),(1+(1-pow(1-(if(lt(time,5.66),max(0,min(1,(time-4.4)/1.26)),if(gt(time,5.66),"
            "max(0,min(1,(6.5-time)/0.8399999999999999)),1))),5))*(2-1)),1)");
  EXPECT_TRUE(one.x.starts_with("if(between(time,4.4,6.5),max(0,min(1920-1920/(1+"));
  EXPECT_NE(one.x.find(",150-1920/(2*(1+"), std::string::npos);
  EXPECT_TRUE(one.y.ends_with(",0)"));

  std::vector<recording::RecordedClick> clicks;
  for (int i = 0; i < 2; ++i) clicks.push_back({1000.0 + 10000 * i, 0, 0});
  const auto two = zoom_expressions(zoom_segments(clicks, 3), 1, 10, 10);
  EXPECT_TRUE(two.z.starts_with("if(between(time,0.4,2.5),"));
  EXPECT_NE(two.z.find(",if(between(time,10.4,12.5),"), std::string::npos);
  EXPECT_NE(two.z.find("*(3-1)"), std::string::npos);
}

TEST(ZoomExpressions, ManyBurstsBecomeABalancedSearchOnTime) {
  std::vector<recording::RecordedClick> clicks;
  for (int i = 0; i < 200; ++i) clicks.push_back({4000.0 * (i + 1), 0, 0});
  const auto e = zoom_expressions(zoom_segments(clicks, 2), 1, 100, 100);
  EXPECT_TRUE(e.z.starts_with("if(lt(time,"));
  // Depth grows with the logarithm of the count, not the count.
  int depth = 0, deepest = 0;
  for (char c : e.z) {
    if (c == '(') deepest = std::max(deepest, ++depth);
    if (c == ')') --depth;
  }
  EXPECT_LT(deepest, 40);
  for (int i = 0; i < 200; ++i) {
    EXPECT_NE(e.z.find("between(time," + std::to_string(4 * (i + 1) - 1) + ".4,"), std::string::npos) << i;
  }
}

}  // namespace
}  // namespace quv::app
