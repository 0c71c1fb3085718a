/*
 * Checks the conversions around a tool call without a running daemon: command-line options into
 * arguments, a result into printed text, and a reply into a value or a reason. The larger tests
 * are tables whose rows hold an input and the expected JSON or sentence, compared as strings so
 * that one loop covers success and failure. Only the image test touches the disk, in a temporary
 * directory of its own.
 */
#include "driver/cli/call_command.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/test_support.hpp"
#include "driver/cli/cursor_motion.hpp"

namespace quv::cli {
namespace {

// One string per row stands for either outcome: a leading brace means JSON, anything else is the
// exact error message.
TEST(CursorMotion, OptionsBecomeTheToolsArgumentsOrTheFirstFault) {
  struct Case {
    Args args;
    const char* expected;  // the arguments as JSON, or the fault
  };
  // The rows also fix some less obvious rules. The style dubins-glide comes out as classic, blanks
  // around effect names and empty list items are ignored, and default becomes null. A duration of
  // inf, or 1e400, which is past the range of a double, becomes null too. A missing session is
  // reported before the unknown style in the same row.
  const Case cases[] = {
      {{"cursor", "motion", "--session", "demo", "--style", "dubins-glide", "--timing", "calm"},
       R"({"session":"demo","style":"classic","timing":"calm"})"},
      {{"--session=demo", "--effects", "trail=on, glow = default,,ripple=false", "--glide-ms", "250"},
       R"({"session":"demo","effects":{"trail":true,"glow":null,"ripple":false},"glide_duration_ms":2.5E2})"},
      {{"--session", "demo", "--glide-ms", "inf"}, R"({"session":"demo","glide_duration_ms":null})"},
      {{"--session", "demo", "--glide-ms", "+250"}, R"({"session":"demo","glide_duration_ms":2.5E2})"},
      {{"--session", "demo", "--glide-ms", "1e400"}, R"({"session":"demo","glide_duration_ms":null})"},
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
    // Expected JSON is parsed and written again, so both sides share the library's number format
    // and spacing does not matter.
    const std::string expected =
        c.expected[0] == '{' ? boost::json::serialize(boost::json::parse(c.expected)) : c.expected;
    EXPECT_EQ(shown, expected) << c.args.back();
  }
}


// The 7 among the content blocks must be skipped, and the image without a mimeType must be shown
// as image/png.
TEST(CallResult, ChoosesTextStructuredContentOrThePagesTextToo) {
  const auto result = boost::json::parse(R"({"content":[{"type":"text","text":"one"},{"type":"image","data":"QUJD"},
      {"type":"text","text":"two"},7],"structuredContent":{"b":1,"a":{}}})");
  CliCommand command;
  command.tool = "zoom";
  // Keys come out sorted, so "a" precedes "b" although the input has them the other way round, and
  // the screenshot members sort in among them.
  EXPECT_EQ(print_call_result(result, command).out,
            "{\n  \"a\": {},\n  \"b\": 1,\n  \"screenshot_mime_type\": \"image/png\",\n  \"screenshot_png_b64\": \"QUJD\"\n}");
  command.text = true;
  EXPECT_EQ(print_call_result(result, command).out, "one\ntwo");
  // The text option has to be off again here: with it on, the page case would print only the text
  // and never reach the branch that adds it to the JSON.
  command.text = false;
  command.tool = "page";
  command.arguments = boost::json::parse(R"({"action":"get_text"})");
  EXPECT_TRUE(print_call_result(result, command).out->ends_with("}\none\ntwo"));
  // Only a true isError marks an error; a refusal's status alone does not.
  EXPECT_TRUE(print_call_result(boost::json::parse(R"({"isError":true})"), command).is_error);
  EXPECT_FALSE(print_call_result(boost::json::parse(R"({"structuredContent":{"status":"refused"}})"), command).is_error);
  // A result that is not an object has neither content nor structured content, so nothing is
  // chosen and out stays empty, unlike the empty string expected below.
  EXPECT_EQ(print_call_result(boost::json::parse("[1]"), command).out, std::nullopt);
  // A chosen output that is empty is still a line of its own.
  command.text = true;
  EXPECT_EQ(print_call_result(boost::json::parse(R"({"content":[{"type":"text","text":""}]})"), command).out, "");
}


// With a file named, every image block is decoded and written in turn, so
// the last good one stays; one that is not strict base64 is told by why,
// and neither changes what is printed.
TEST(CallResult, ImagesGoToTheFileTheLastOneStaying) {
  velmoran::test_support::TempDir dir;
  CliCommand command;
  command.tool = "zoom";
  command.screenshot_out_file = (dir.path() / "shot.png").string();
  // The bad blocks stand between good ones to show that a failure does not stop the loop. "QUJ"
  // has three characters, not a multiple of four; "Zm9vYh==" has a valid length but leaves
  // non-zero bits under its padding.
  const auto printed = print_call_result(boost::json::parse(R"({"content":[{"type":"image","data":"QUJD"},
      {"type":"image","data":"QUJ"},{"type":"image","data":"Zm9vYh=="},{"type":"image","data":"REVG"}],
      "structuredContent":{"a":1}})"),
                                         command);
  // No screenshot members appear, because naming a file sends the images there instead.
  EXPECT_EQ(printed.out, "{\n  \"a\": 1\n}");
  EXPECT_EQ(printed.err,
            "--screenshot-out-file: base64 decode failed: invalid length\n"
            "--screenshot-out-file: base64 decode failed: non-canonical padding\n");
  EXPECT_EQ(velmoran::fs::read_file(dir.path() / "shot.png").value(), std::optional<std::string>("DEF"));
}

TEST(ToolErrorText, FirstTextOfAnErrorResult) {
  // The first element has no text and is passed over; the second has no type, which this function
  // does not ask for.
  EXPECT_EQ(tool_error_text(boost::json::parse(R"({"isError":true,"content":[{"x":1},{"text":"bad key"}]})")),
            "bad key");
  EXPECT_EQ(tool_error_text(boost::json::parse(R"({"isError":true,"content":[]})")), "set_config failed");
  EXPECT_EQ(tool_error_text(boost::json::parse(R"({"isError":false})")), std::nullopt);
}

// A refusal is a failure with its own sentence, whichever way the result marks it.
TEST(ToolCallOutcome, TheResultOrWhyTheCallDidNotWork) {
  struct Case {
    const char* result;    // the daemon's result member; null: none
    const char* expected;  // the outcome as JSON, or "!" and the sentence
  };
  // Near misses are included on purpose: isError as a string and a status of "Refused" with a
  // capital both count as success. When structured content exists, a refusal beside it is not
  // read, so "beside" never shows.
  const Case cases[] = {
      {nullptr, "null"},
      {R"({"content":[{"type":"text","text":"done"}]})", R"({"content":[{"type":"text","text":"done"}]})"},
      {R"({"isError":true})", "!the tool refused"},
      {R"({"isError":"true","content":[{"text":"x"}]})", R"({"isError":"true","content":[{"text":"x"}]})"},
      {R"({"isError":false,"structuredContent":{"status":"refused","refusal":{"message":"not in this mode"}}})",
       "!not in this mode"},
      {R"({"structuredContent":{"status":"Refused"}})", R"({"structuredContent":{"status":"Refused"}})"},
      {R"({"structuredContent":{"status":"refused","refusal":{}},"content":[{"type":"text","text":"first"},{"text":"b"}]})",
       "!first"},
      {R"({"structuredContent":{"status":"refused"},"content":[7,{"type":"text","text":"second"}]})",
       "!the tool refused"},
      {R"({"status":"refused","refusal":{"message":"own member"}})", "!own member"},
      {R"({"isError":true,"refusal":{"message":"beside"},"structuredContent":{}})", "!the tool refused"},
  };
  for (const auto& c : cases) {
    // A null row builds a reply that is ok but has no result, which must come out as JSON null and
    // not as a failure.
    auto reply = c.result ? pipe::DaemonResponse::success(boost::json::parse(c.result)) : pipe::DaemonResponse{true};
    auto got = tool_call_outcome(std::move(reply));
    const std::string shown = got ? boost::json::serialize(*got) : "!" + got.error().message;
    const std::string expected =
        c.expected[0] == '!' ? c.expected : boost::json::serialize(boost::json::parse(c.expected));
    EXPECT_EQ(shown, expected) << (c.result ? c.result : "no result");
  }
  EXPECT_EQ(tool_call_outcome(pipe::DaemonResponse{false}).error().message, "the call failed");
  // Only the sentence survives; the exit code 3 plays no part in the outcome.
  EXPECT_EQ(tool_call_outcome(pipe::DaemonResponse::failure("session is busy", 3)).error().message, "session is busy");
  EXPECT_EQ(tool_call_outcome(velmoran::fail("connection refused")).error().message, "connection refused");
}


}  // namespace
}  // namespace quv::cli
