/*
 * Tests the reading, checking and writing of the three screen outputs. The tables pair a JSON text
 * with the exact message expected, where an empty string means it was accepted. Reader tests go
 * through tree_error, while check tests call the public functions, which for the desktop add rules
 * on top of reading. The last tests write values back out to fix the byte form and the handling of
 * extra members.
 */
#include "driver/contract/screen_outputs.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "driver/contract/test_support.hpp"

namespace quv::contract {
namespace {

using test::tree_error;

// Every required member except screenshot_mime_type, and no braces, so that each case supplies the
// media type itself. In the raw string the backslashes are JSON escapes: the display name reads as
// \\.\DISPLAY1.
const std::string kDesktop =
    R"("platform":"windows","display":"\\\\.\\DISPLAY1","screenshot_width":2560,"screenshot_height":1440,)"
    R"("screen_width":2560,"screen_height":1440,"scale_factor":1.5)";

// The comma is added only when something follows, so desktop("") is still valid JSON and fails for
// its missing member, not its syntax.
std::string desktop(std::string more) { return "{" + kDesktop + (more.empty() ? "" : "," + more) + "}"; }

// Turns "no error" into an empty string, so verdicts compare as plain text.
std::string check_desktop(const std::string& text) {
  return check_desktop_state_output(boost::json::parse(text)).value_or("");
}

TEST(DesktopStateOutput, ReaderGivesTheContractTexts) {
  auto state = &tree_error<DesktopStateOutput>;
  auto overlay = &tree_error<AgentOverlayCapture>;
  const std::string png = R"("screenshot_mime_type":"image/png")";
  // The replace calls change the first match only: "2560" first occurs in screenshot_width, so
  // screen_width keeps its value. The counts are the lengths of the replaced text, 9 for "windows"
  // with its quotes. The overlay rows also cover the array form, whose positions are status,
  // method, reason; trailing optional members may be left out, but a fourth element is refused.
  // The reader does not compare members with the status, so "excluded" without a method is
  // accepted here.
  test::expect_reads({
      {state, desktop(png), ""},
      {state, desktop(png + R"(,"screenshot_original_width":5120,"note":{"b":1})"), ""},
      {state, desktop(png + R"(,"screenshot_file_path":null,"agent_overlay_capture":null)"), ""},
      {state, desktop(""), "missing field `screenshot_mime_type`"},
      {state, R"({"platform":"windows","screenshot_width":1})", "missing field `display`"},
      {state, "[]", "invalid type: sequence, expected struct DesktopStateOutput"},
      {state, desktop(png).replace(desktop(png).find("2560"), 4, "640.0"),
       "invalid type: floating point `640.0`, expected u64"},
      {state, desktop(png).replace(desktop(png).find("2560"), 4, "-1"),
       "invalid value: integer `-1`, expected u64"},
      {state, desktop(png).replace(desktop(png).find("2560"), 4, "18446744073709551615"), ""},
      {state, desktop(png).replace(desktop(png).find("1.5"), 3, "2"), ""},
      {state, desktop(png).replace(desktop(png).find("\"windows\""), 9, "\"Windows\""),
       "unknown variant `Windows`, expected one of `macos`, `windows`, `linux`"},
      {state, desktop(png).replace(desktop(png).find("\"windows\""), 9, R"({"linux":null})"), ""},
      {state, desktop(png).replace(desktop(png).find("\"windows\""), 9, R"({"linux":{}})"),
       "invalid type: map, expected unit variant"},
      {state, desktop(R"("screenshot_mime_type":null)"), "invalid type: null, expected a string"},
      {state, desktop(png + R"(,"agent_overlay_capture":["excluded","ExcludeFromCapture"])"), ""},
      {overlay, R"({"status":"excluded","method":""})", ""},
      {overlay, R"({"status":{"excluded":null}})", ""},
      {overlay, R"({"status":{"excluded":1}})", "invalid type: integer `1`, expected unit variant"},
      {overlay, R"({"status":{"excluded":null,"not_present":null}})",
       "invalid value: map, expected map with a single key"},
      {overlay, R"({"status":"hidden"})",
       "unknown variant `hidden`, expected one of `excluded`, `not_present`, `not_excluded`"},
      {overlay, R"({"status":"excluded","how":"x"})",
       "unknown field `how`, expected one of `status`, `method`, `reason`"},
      {overlay, R"(["not_present"])", ""},
      {overlay, R"(["not_excluded",null,"r"])", ""},
      {overlay, "[]", "invalid length 0, expected struct AgentOverlayCapture with 3 elements"},
      {overlay, R"(["not_present",null,null,null])", "invalid length 4, expected fewer elements in array"},
  });
}

TEST(DesktopStateOutput, CheckAppliesTheMediaTypeThenTheOverlayRows) {
  const std::string rule3 =
      "agent_overlay_capture: excluded requires only method, not_excluded requires only reason, "
      "not_present carries neither";
  const std::string png = R"("screenshot_mime_type":"image/png")";
  struct Case {
    std::string more;
    std::string verdict;
  };
  // The image/jpeg row also breaks the overlay rule, yet expects the media type message, which
  // fixes the order of the two checks. The last row shows that a reader error comes before both.
  const std::vector<Case> cases = {
      {png, ""},
      {R"("screenshot_mime_type":"image/PNG")", "screenshot_mime_type must be image/png"},
      {R"("screenshot_mime_type":"image/png ")", "screenshot_mime_type must be image/png"},
      {R"("screenshot_mime_type":"image/jpeg","agent_overlay_capture":{"status":"not_present","reason":"r"})",
       "screenshot_mime_type must be image/png"},
      {png + R"(,"agent_overlay_capture":{"status":"excluded","method":"","reason":null})", ""},
      {png + R"(,"agent_overlay_capture":{"status":"excluded","method":"m","reason":"r"})", rule3},
      {png + R"(,"agent_overlay_capture":{"status":"excluded"})", rule3},
      {png + R"(,"agent_overlay_capture":{"status":"not_present","reason":"r"})", rule3},
      {png + R"(,"agent_overlay_capture":{"status":"not_present"})", ""},
      {png + R"(,"agent_overlay_capture":{"status":"not_excluded","reason":"no api"})", ""},
      {png + R"(,"agent_overlay_capture":{"status":"not_excluded","method":"m","reason":"r"})", rule3},
      {png + R"(,"agent_overlay_capture":null)", ""},
      {R"("platform_version":"11")", "missing field `screenshot_mime_type`"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_desktop(desktop(c.more)), c.verdict) << c.more;
}

TEST(ScreenOutputs, SizeAndCursorKeepTheirExtraMembers) {
  auto size = &tree_error<ScreenSizeOutput>;
  auto cursor = &tree_error<CursorPositionOutput>;
  test::expect_reads({
      {size, R"({"width":1920,"height":1080.5,"scale_factor":1,"displays":2})", ""},
      {size, R"({"width":1920,"scale_factor":1})", "missing field `height`"},
      {size, "[1920,1080,1]", "invalid type: sequence, expected struct ScreenSizeOutput"},
      {size, R"({"width":"1920","height":1,"scale_factor":1})",
       "invalid type: string \"1920\", expected f64"},
      {cursor, "{}", ""},
      {cursor, R"({"x":null,"y":2,"available":true,"source":"os","monitor":1})", ""},
      {cursor, R"({"available":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {cursor, "[]", "invalid type: sequence, expected struct CursorPositionOutput"},
  });
  EXPECT_EQ(check_screen_size_output(boost::json::parse(R"({"width":1,"height":1})")),
            "missing field `scale_factor`");
  EXPECT_EQ(check_cursor_position_output(boost::json::parse(R"({"source":"os"})")), std::nullopt);

  // "monitor" and "zz" are undeclared and go to extra. A null there is kept as a value, which is
  // why two extras are expected, whereas a null in a declared optional member reads as absent.
  auto read = read_tree<CursorPositionOutput>(
      boost::json::parse(R"({"x":3,"monitor":{"z":1,"a":[2]},"available":false,"zz":null})"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->x, 3.0);
  EXPECT_EQ(read->extra.size(), 2u);
  // Extra members are written back among the declared ones, in byte order.
  EXPECT_EQ(json::write(*read), R"({"available":false,"monitor":{"a":[2],"z":1},"x":3.0,"zz":null})");
  test::expect_round_trip(*read);
}

TEST(ScreenOutputs, RoundTrip) {
  // The values follow the member order of the struct: first the screenshot's 3840 by 2160, then
  // the screen's 1920 by 1080, with the scale factor 2 between them.
  DesktopStateOutput d{DesktopPlatform::linux_,
                       ":0",
                       3840,
                       2160,
                       1920,
                       1080,
                       2,
                       "image/png",
                       "/tmp/capture.png",
                       AgentOverlayCapture{AgentOverlayCaptureStatus::excluded, "xshape", std::nullopt},
                       {{"screenshot_original_height", 2160}, {"screenshot_original_width", 3840}}};
  test::expect_round_trip(d);
  // The empty reason is left out rather than written as null, and linux_ is written as "linux".
  // The double 2 becomes 2.0, while the integers among the extras stay integers.
  EXPECT_EQ(json::write(d),
            R"({"agent_overlay_capture":{"method":"xshape","status":"excluded"},"display":":0",)"
            R"("platform":"linux","scale_factor":2.0,"screen_height":1080,"screen_width":1920,)"
            R"("screenshot_file_path":"/tmp/capture.png","screenshot_height":2160,)"
            R"("screenshot_mime_type":"image/png","screenshot_original_height":2160,)"
            R"("screenshot_original_width":3840,"screenshot_width":3840})");
  test::expect_round_trip(ScreenSizeOutput{1920, 1080, 1.25, {{"note", "x"}}});
  // An extra member under a declared name never doubles the key.
  ScreenSizeOutput clash{10, 20, 1, {{"width", 99}}};
  // The declared width 10 wins and the extra 99 is dropped.
  EXPECT_EQ(json::write(clash), R"({"height":20.0,"scale_factor":1.0,"width":10.0})");
}

}  // namespace
}  // namespace quv::contract
