#include "driver/sdk/tool_result.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/digest.hpp"
#include "base/json_tree.hpp"
#include "base/test_support.hpp"

namespace quv::sdk {
namespace {

using boost::json::value;

value tree(std::string_view text) { return *velmoran::json::parse_tree(text); }

std::string hex_line(std::string_view text) { return velmoran::digest::hex(text) + "\n"; }

std::string outcome_or_error(std::string_view tool, std::string_view result) {
  auto parsed = parse_remote_tool_result(tool, tree(result));
  if (!parsed) return "error: " + parsed.error().display();
  std::string out = "text=" + parsed->text + " images=" + std::to_string(parsed->images.size());
  if (parsed->code) out += " code=" + *parsed->code;
  if (parsed->is_error) out += " is_error";
  if (parsed->degraded) out += " degraded";
  if (parsed->action_result) out += " action_result";
  if (parsed->verify_state) out += " verify_state";
  if (parsed->structured_content) out += " structured=" + *parsed->structured_content;
  return out;
}

TEST(ToolResult, ResultsAreTakenApartAndTypedRecordsChecked) {
  const std::string ok_click =
      R"({"structuredContent":{"effect":"confirmed","route":"accessibility","evidence":[{"kind":"value_readback"}]}})";
  struct Case {
    std::string tool;
    std::string result;
    std::string want;
  } cases[] = {
      {"click", R"({"isError":true,"content":[{"type":"text","text":"no"}]})", "text=no images=0 is_error"},
      {"click", R"({"isError":false,"structuredContent":{"effect":"confirmed","route":"accessibility"}})",
       "error: invalid daemon response: click returned an invalid ActionResult: confirmed effect requires evidence"},
      {"click", R"({"structuredContent":"confirmed"})",
       "error: invalid daemon response: click response omitted ActionResult"},
      {"click", R"({"structuredContent":{"effect":"refused","route":"accessibility","evidence":[]}})",
       "error: invalid daemon response: click returned an invalid ActionResult: refused effect cannot include "
       "evidence"},
      {"click", R"({"structuredContent":{"effect":"partial","route":"accessibility","delivery":{"mode":"background"}}})",
       "error: invalid daemon response: click returned an invalid ActionResult: partial effect requires "
       "delivered_count"},
      {"click",
       R"({"structuredContent":{"effect":"unverifiable","route":"accessibility","error":{"code":"x"}}})",
       "error: invalid daemon response: click returned an invalid ActionResult: error is only reported with a "
       "refused effect"},
      {"click",
       R"({"structuredContent":{"effect":"unverifiable","route":"accessibility","next_call":{"tool":"x","arguments":null}}})",
       "error: invalid daemon response: click returned an invalid ActionResult: next_call arguments must be a JSON "
       "object"},
      {"click",
       R"({"structuredContent":{"effect":"unverifiable","route":"accessibility","fast_path":"on"}})",
       R"(text= images=0 action_result structured={"effect":"unverifiable","fast_path":"on","route":"accessibility"})"},
      {"get_window_state", R"({"structuredContent":{"effect":"confirmed","route":"accessibility"}})",
       R"(text= images=0 structured={"effect":"confirmed","route":"accessibility"})"},
      {"verify_state",
       R"({"structuredContent":{"status":"satisfied","stable":true,"elapsed_ms":3,"samples":1,"predicates":[],"extra":1}})",
       R"(text= images=0 verify_state structured={"elapsed_ms":3,"extra":1,"predicates":[],"samples":1,"stable":true,"status":"satisfied"})"},
      {"verify_state", R"({"content":[]})",
       "error: invalid daemon response: verify_state response omitted VerifyStateOutput"},
      {"get_window_state",
       R"({"content":[{"type":"text","text":"a"},{"type":"image","mimeType":"image/png"},{"type":"text","text":"b"},7,{"type":3}]})",
       "text=a\nb images=0"},
      {"x", R"({"structuredContent":{"refusal":{"code":"x"}}})", R"(text= images=0 code=x structured={"refusal":{"code":"x"}})"},
      {"x", R"({"structuredContent":{"code":5,"refusal":{"code":"x"}}})",
       R"(text= images=0 code=x structured={"code":5,"refusal":{"code":"x"}})"},
      {"x", R"({"structuredContent":{"code":"y","refusal":{"code":"x"}}})",
       R"(text= images=0 code=y structured={"code":"y","refusal":{"code":"x"}})"},
      {"x", R"({"structuredContent":{"degraded":"true"}})", R"(text= images=0 structured={"degraded":"true"})"},
      {"x", R"({"structuredContent":{"degraded":true},"isError":"true"})",
       R"(text= images=0 degraded structured={"degraded":true})"},
      {"x", "null", "error: invalid daemon response: tool result must be a JSON object"},
      {"click", "[]", "error: invalid daemon response: tool result must be a JSON object"},
      {"x", "{}", "text= images=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_or_error(c.tool, c.result), c.want) << c.tool << " " << c.result;

  auto parsed = parse_remote_tool_result("click", tree(ok_click));
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->action_result->effect, contract::ActionEffect::confirmed);
  auto empty = parse_remote_tool_result("x", tree("{}"));
  EXPECT_EQ(empty->raw_json(), "{}");
  EXPECT_FALSE(empty->structured_content);
  auto keyed = parse_remote_tool_result("x", tree(R"({"z":1,"content":[{"type":"image","mimeType":"image/png","data":"QUJD"}],"a":{"d":1,"c":2}})"));
  EXPECT_EQ(keyed->raw_json(), R"({"a":{"c":2,"d":1},"content":[{"data":"QUJD","mimeType":"image/png","type":"image"}],"z":1})");
  EXPECT_EQ(keyed->images, (std::vector<ToolImage>{{"image/png", "QUJD"}}));
}

// An image's text is read where the outcome's raw_json holds it (or from a
// copy of its own when it was written escaped), in any copy of the outcome.
TEST(ToolResult, AnImageReadsItsTextInEveryCopyOfTheOutcome) {
  const struct {
    const char* data;
    const char* written;
  } cases[] = {{"QUJD", R"("QUJD")"}, {"a\"b\n", R"("a\"b\n")"}, {"", R"("")"}};
  for (const auto& c : cases) {
    value result = boost::json::object{
        {"content", boost::json::array{boost::json::object{{"type", "text"}, {"text", "t"}},
                                       boost::json::object{{"type", "image"}, {"mimeType", "image/png"}, {"data", c.data}},
                                       boost::json::object{{"type", "image"}, {"mimeType", "image/jpeg"}, {"data", "Zg=="}}}}};
    std::optional<ToolCallOutcome> copy;
    {
      auto parsed = parse_remote_tool_result("x", result);
      ASSERT_TRUE(parsed) << parsed.error().display();
      EXPECT_EQ(parsed->raw_json(), velmoran::json::write_sorted(result)) << c.data;
      EXPECT_NE(parsed->raw_json().find(std::string(R"("data":)") + c.written), std::string_view::npos) << c.data;
      copy = *parsed;
    }
    EXPECT_EQ(copy->images, (std::vector<ToolImage>{{"image/png", c.data}, {"image/jpeg", "Zg=="}})) << c.data;
    EXPECT_EQ(copy->text, "t");
  }
}

TEST(ToolResult, VerifyStateReaderErrorsArePassedOn) {
  auto parsed = parse_remote_tool_result(
      "verify_state", tree(R"({"structuredContent":{"status":"satisfied","elapsed_ms":3,"samples":1,"predicates":[]}})"));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().display(),
            "invalid daemon response: verify_state returned an invalid VerifyStateOutput: missing field `stable`");
}

// Each text's reader message as serde_json gives it, " at line L column C"
// included.
TEST(ToolResult, ArgumentTextsReadLikeTheReference) {
  const std::string reader = velmoran::test_support::cargo_peer("json-errors", "serde_json-1.0.87");
  if (reader.empty()) GTEST_SKIP() << "needs Debian's cargo and librust-serde-json-dev (scripts/deps)";
  const std::vector<std::string> texts = {"{} x", "{\"a\":", "[1", "{\"a\":1,}", "\n\n  {\"a\" 1}", "", "nul"};
  std::string input;
  for (const auto& t : texts) input += hex_line(t);
  int status = 0;
  std::istringstream answers(velmoran::test_support::run_with_input(reader, input, status));
  for (const auto& t : texts) {
    std::string want;
    ASSERT_TRUE(std::getline(answers, want));
    auto read = parse_tool_arguments_text("click", t);
    ASSERT_FALSE(read) << t;
    EXPECT_EQ(read.error().display(), "invalid arguments for click: " + want) << t;
  }
  for (const char* not_object : {"[1]", "1", "null", "\"s\""}) {
    auto read = parse_tool_arguments_text("click", not_object);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().debug(), R"(InvalidArguments { tool: "click", reason: "arguments must be a JSON object" })");
  }
  EXPECT_EQ(velmoran::json::write_sorted(*parse_tool_arguments_text("click", " {\"b\":1,\"a\":[]} \n")),
            R"({"a":[],"b":1})");
}

}  // namespace
}  // namespace quv::sdk
