#include "driver/tools/window_state_args.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace quv::tools {
namespace {

constexpr std::string_view kPidText = "Missing required integer field pid.";

TEST(WindowStateArgs, TheWindowIsReadFirst) {
  struct Case {
    std::string_view arguments;
    std::string_view refusal;  // empty: accepted
    std::uint32_t pid = 0;
  };
  const Case cases[] = {
      {R"({"display_only":true,"pid":1,"window_id":2})", "display_only requires include_accessibility_tree:false"},
      {R"({"display_only":true,"include_accessibility_tree":true})", "display_only requires include_accessibility_tree:false"},
      {R"({"display_only":"yes","pid":1,"window_id":2})", "", 1},
      {R"([1,2])", kPidText},
      {R"({"pid":-1,"window_id":2})", kPidText},
      {R"({"pid":1.5,"window_id":2})", kPidText},
      {R"({"pid":"1","window_id":2})", kPidText},
      {R"({"pid":4294967296,"window_id":2})", "", 0},
      {R"({"pid":1})",
       "Missing required integer field window_id. Use `list_windows` to enumerate the target app's windows, or read "
       "`launch_app`'s `windows` array."},
  };
  for (const auto& c : cases) {
    const auto read = read_window_target(boost::json::parse(c.arguments));
    if (c.refusal.empty()) {
      ASSERT_TRUE(read) << c.arguments;
      EXPECT_EQ(read->pid, c.pid) << c.arguments;
    } else {
      EXPECT_EQ(read ? std::string() : read.error().full(), c.refusal) << c.arguments;
    }
  }
}

TEST(WindowStateArgs, DefaultsBoundsAndRefusals) {
  struct Case {
    std::string_view arguments;
    std::uint32_t configured = 1568;
    std::function<void(const WindowStateOptions&)> check;
    std::string_view refusal = "";
    bool observation_only = false;  // the read is another tool's check
  };
  const Case cases[] = {
      {R"({"max_image_dimension":0})", 1568, [](auto& o) { EXPECT_EQ(o.max_image_dimension, 0u); }},
      {R"({"max_image_dimension":null})", 1568, nullptr,
       "max_image_dimension must be an integer between 0 and 4294967295."},
      {R"({"max_image_dimension":-1})", 1568, nullptr,
       "max_image_dimension must be an integer between 0 and 4294967295."},
      {R"({"max_dimension":0})", 1568, [](auto& o) { EXPECT_EQ(o.max_image_dimension, 1u); }},
      {R"({"max_dimension":2000})", 1568, [](auto& o) { EXPECT_EQ(o.max_image_dimension, 1568u); }},
      {R"({"max_dimension":800})", 0, [](auto& o) { EXPECT_EQ(o.max_image_dimension, 800u); }},
      {R"({"max_elements":10,"query":"ok"})", 1568, [](auto& o) { EXPECT_EQ(o.max_elements, 5000u); }},
      {R"({"max_elements":0})", 1568, [](auto& o) { EXPECT_EQ(o.max_elements, 1u); }},
      {R"({"query":"   "})", 1568,
       [](auto& o) {
         EXPECT_EQ(o.max_elements, 250u);
         EXPECT_FALSE(o.query_set);
         EXPECT_EQ(o.query, "   ");
       }},
      {R"({"full_output":true,"since":"s00000001"})", 1568,
       [](auto& o) {
         EXPECT_EQ(o.max_elements, 5000u);
         EXPECT_FALSE(o.since);
         EXPECT_EQ(o.tree_format, TreeFormat::both);
       }},
      {R"({"timeout_ms":50})", 1568, [](auto& o) { EXPECT_EQ(o.timeout_ms, 100u); }},
      {R"({"timeout_ms":999999})", 1568, [](auto& o) { EXPECT_EQ(o.timeout_ms, 120000u); }},
      {R"({"timeout_ms":"2000"})", 1568, [](auto& o) { EXPECT_EQ(o.timeout_ms, 1000u); }},
      {R"({"since":"  NONE "})", 1568, [](auto& o) { EXPECT_FALSE(o.since); }},
      {R"({"since":" s0000002a "})", 1568, [](auto& o) { EXPECT_EQ(o.since, "s0000002a"); }},
      {R"({"since":5})", 1568, nullptr, "since must be a snapshot_id string from an earlier get_window_state."},
      {R"({"tree_format":null})", 1568, [](auto& o) { EXPECT_EQ(o.tree_format, TreeFormat::markdown); }},
      {R"({"tree_format":3})", 1568, nullptr, R"(tree_format must be one of "markdown", "elements", "both".)"},
      {R"({"tree_format":"xml"})", 1568, nullptr,
       R"(tree_format must be one of "markdown", "elements", "both"; got "xml".)"},
      {R"({"max_depth":0})", 1568,
       [](auto& o) {
         EXPECT_EQ(o.max_depth, 1u);
         EXPECT_EQ(o.max_depth_passed, 0u);
       }},
      {R"({"include_accessibility_tree":false,"include_screenshot":false,"screenshot_out_file":"/tmp/x.png"})", 1568,
       [](auto& o) {
         EXPECT_TRUE(o.capture);
         EXPECT_TRUE(o.tree_off);
       }},
      {R"({"include_accessibility_tree":false,"include_screenshot":false})", 1568, nullptr,
       "Nothing to return: both include_accessibility_tree:false and include_screenshot:false. Set at least one to "
       "true, or pass screenshot_out_file to force a capture."},
      {R"({"include_accessibility_tree":"no"})", 1568,
       [](auto& o) {
         EXPECT_TRUE(o.include_tree);
         EXPECT_TRUE(o.non_registering);
         EXPECT_EQ(o.max_elements, 5000u);
       },
       "", true},
      {R"({"_observation_only":true})", 1568,
       [](auto& o) {
         EXPECT_FALSE(o.non_registering) << "only the call's scope makes a read observation-only";
         EXPECT_EQ(o.max_elements, 250u);
       }},
  };
  for (const auto& c : cases) {
    const auto arguments = boost::json::parse(c.arguments);
    const auto read = read_window_state_options(arguments, {}, {"ax", c.configured}, c.observation_only);
    if (!c.refusal.empty()) {
      EXPECT_EQ(read ? std::string() : read.error().full(), c.refusal) << c.arguments;
      continue;
    }
    ASSERT_TRUE(read) << c.arguments << ": " << read.error().full();
    c.check(*read);
  }
}

}  // namespace
}  // namespace quv::tools
