#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "driver/app/call_command.hpp"
#include "driver/app/cursor_motion.hpp"
#include "driver/app/daemon_control.hpp"
#include "driver/app/recording_command.hpp"

namespace quv::app {
namespace {

TEST(CursorMotion, OptionsBecomeTheToolsArgumentsOrTheFirstFault) {
  struct Case {
    Args args;
    const char* expected;  // the arguments as JSON, or the fault
  };
  const Case cases[] = {
      {{"cursor", "motion", "--session", "demo", "--style", "dubins-glide", "--timing", "calm"},
       R"({"session":"demo","style":"classic","timing":"calm"})"},
      {{"--session=demo", "--effects", "trail=on, glow = default,,ripple=false", "--glide-ms", "250"},
       R"({"session":"demo","effects":{"trail":true,"glow":null,"ripple":false},"glide_duration_ms":2.5E2})"},
      {{"--session", "demo", "--glide-ms", "inf"}, R"({"session":"demo","glide_duration_ms":null})"},
      {{"--style", "nope"}, "cursor motion needs --session <label>"},
      {{"--session", "d", "--style", "Classic"},
       "unknown style `Classic`; expected one of signature_arc, spring_settle, magnetic, comet_swoop, adaptive, classic"},
      {{"--session", "d", "--timing", "quick"},
       "unknown timing `quick`; expected one of native, fitts, fixed, relaxed, steady, calm, deliberate"},
      {{"--session", "d", "--effects", "glow"}, "effect `glow` must look like name=on|off|default"},
      {{"--session", "d", "--effects", "sparkle=on"},
       "unknown effect `sparkle`; expected trail, glow, magnet, ripple or squish"},
      {{"--session", "d", "--effects", "glow=yes"}, "effect `glow` takes on, off or default, got `yes`"},
      {{"--session", "d", "--glide-ms", "fast"}, "--glide-ms takes a number of milliseconds, got `fast`"},
  };
  for (const auto& c : cases) {
    auto got = cursor_motion_arguments(c.args);
    const std::string shown = got ? boost::json::serialize(*got) : got.error().message;
    const std::string expected =
        c.expected[0] == '{' ? boost::json::serialize(boost::json::parse(c.expected)) : c.expected;
    EXPECT_EQ(shown, expected) << c.args.back();
  }
}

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

TEST(CallResult, ChoosesTextStructuredContentOrThePagesTextToo) {
  const auto result = boost::json::parse(R"({"content":[{"type":"text","text":"one"},{"type":"image","data":"QUJD"},
      {"type":"text","text":"two"},7],"structuredContent":{"b":1,"a":{}}})");
  CliCommand command;
  command.tool = "zoom";
  EXPECT_EQ(print_call_result(result, command).out,
            "{\n  \"a\": {},\n  \"b\": 1,\n  \"screenshot_mime_type\": \"image/png\",\n  \"screenshot_png_b64\": \"QUJD\"\n}");
  command.text = true;
  EXPECT_EQ(print_call_result(result, command).out, "one\ntwo");
  command.text = false;
  command.tool = "page";
  command.arguments = boost::json::parse(R"({"action":"get_text"})");
  EXPECT_TRUE(print_call_result(result, command).out.ends_with("}\none\ntwo"));
  // Only a true isError marks an error; a refusal's status alone does not.
  EXPECT_TRUE(print_call_result(boost::json::parse(R"({"isError":true})"), command).is_error);
  EXPECT_FALSE(print_call_result(boost::json::parse(R"({"structuredContent":{"status":"refused"}})"), command).is_error);
  EXPECT_EQ(print_call_result(boost::json::parse("[1]"), command).out, "");
}

TEST(ToolErrorText, FirstTextOfAnErrorResult) {
  EXPECT_EQ(tool_error_text(boost::json::parse(R"({"isError":true,"content":[{"x":1},{"text":"bad key"}]})")),
            "bad key");
  EXPECT_EQ(tool_error_text(boost::json::parse(R"({"isError":true,"content":[]})")), "set_config failed");
  EXPECT_EQ(tool_error_text(boost::json::parse(R"({"isError":false})")), std::nullopt);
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
