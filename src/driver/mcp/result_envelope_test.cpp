// Result shaping: codes on tool errors, the output-document check of
// successful results, and the replacement that keeps what the tool produced.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <functional>

#include "base/json_tree.hpp"
#include "driver/contract/catalogue.hpp"
#include "driver/mcp/result_envelope.hpp"

namespace quv::mcp {
namespace {

using boost::json::parse;
using velmoran::json::write_sorted;

std::string shaped(std::string_view tool, std::string_view result) {
  return write_sorted(annotate_tool_result(tool, parse(result)));
}

constexpr std::string_view kVerify = "; the tool may have executed. Verify state before retrying.";

std::string replacement(std::string_view tool, std::string_view why, std::string_view tail) {
  return R"({"content":[{"text":"internal output mismatch for )" + std::string(tool) + ": " + std::string(why) +
         std::string(kVerify) + "\",\"type\":\"text\"}" + std::string(tail);
}

TEST(ResultEnvelope, ToolErrorsAlwaysCarryACode) {
  struct Case {
    const char* result;
    const char* shaped;
  } cases[] = {
      {R"({"content":[],"isError":true,"structuredContent":"boom"})",
       R"({"content":[],"isError":true,"structuredContent":{"code":"tool_invocation_failed","detail":"boom"}})"},
      {R"({"content":[],"isError":true})",
       R"({"content":[],"isError":true,"structuredContent":{"code":"tool_invocation_failed"}})"},
      {R"({"content":[],"isError":true,"structuredContent":{"code":"session_ended"}})",
       R"({"content":[],"isError":true,"structuredContent":{"code":"session_ended"}})"},
      {R"({"isError":true,"structuredContent":{"refusal":{}},"x":1})",
       R"({"isError":true,"structuredContent":{"refusal":{}},"x":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(shaped("echo", c.result), c.shaped) << c.result;
}

TEST(ResultEnvelope, SuccessesOfPublishingToolsAreChecked) {
  struct Case {
    const char* tool;
    const char* result;
    std::string shaped;
  } cases[] = {
      {"echo", R"({"content":[],"structuredContent":7})", R"({"content":[],"structuredContent":7})"},
      {"click", R"({"content":[],"structuredContent":{"refusal":{"code":"x"}}})",
       R"({"content":[],"structuredContent":{"refusal":{"code":"x"}}})"},
      {"click", R"({"content":[],"structuredContent":{"effect":"unverifiable","route":"dom"}})",
       R"({"content":[],"structuredContent":{"effect":"unverifiable","route":"dom"}})"},
      {"click", R"({"content":[{"text":"done","type":"text"}],"isError":false,"structuredContent":{"effect":"sideways"}})",
       replacement("click", "structured content does not match the advertised output schema",
                   R"(,{"text":"done","type":"text"}],"isError":true,"structuredContent":{"code":"tool_output_invalid","execution_state":"unknown","invalid_output":{"effect":"sideways"}}})")},
      // Reads as an action result but breaks its rules: held back here too.
      {"click", R"({"content":[],"structuredContent":{"effect":"confirmed","route":"dom"}})",
       replacement("click", "confirmed effect requires evidence",
                   R"(],"isError":true,"structuredContent":{"code":"tool_output_invalid","execution_state":"unknown","invalid_output":{"effect":"confirmed","route":"dom"}}})")},
      {"click", R"({"content":[],"isError":"true"})",
       replacement("click", "tool advertises an output schema but returned no structured content",
                   R"(],"isError":true,"structuredContent":{"code":"tool_output_invalid","execution_state":"unknown"}})")},
      // The document takes 1.0 as an integer; the typed record does not.
      {"get_window_state", R"({"content":[],"structuredContent":{"pid":1.0,"window_id":2}})",
       replacement("get_window_state", "invalid type: floating point `1.0`, expected u32",
                   R"(],"isError":true,"structuredContent":{"code":"tool_output_invalid","execution_state":"unknown","invalid_output":{"pid":1.0,"window_id":2}}})")},
      {"click", "[]",
       R"({"content":[{"text":"internal result mismatch for click: tool result is not an object)" + std::string(kVerify) +
           R"(","type":"text"}],"isError":true,"structuredContent":{"code":"tool_output_invalid","execution_state":"unknown"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(shaped(c.tool, c.result), c.shaped) << c.tool << " " << c.result;
  EXPECT_TRUE(publishes_output_schema("list_windows"));
  EXPECT_TRUE(publishes_output_schema("get_screen_size"));
  EXPECT_FALSE(publishes_output_schema("echo"));
}

TEST(ResultEnvelope, AnUncompilableSchemaFailsEveryCallAndIsCompiledOnce) {
  int asked = 0;
  OutputSchemaCache cache([&](std::string_view tool) -> std::optional<boost::json::value> {
    ++asked;
    if (tool == "none") return std::nullopt;
    return parse(R"({"$ref":"other.json"})");
  });
  const auto result = parse(R"({"content":[],"structuredContent":{"a":1}})");
  for (int k = 0; k < 3; ++k) {
    auto out = shape_tool_result("broken", result, true, cache);
    const auto& text = out.at("content").at(0).at("text").as_string();
    EXPECT_TRUE(text.starts_with("internal output mismatch for broken: invalid advertised output schema: ")) << text;
    EXPECT_EQ(out.at("structuredContent").at("invalid_output"), parse(R"({"a":1})"));
  }
  auto none = shape_tool_result("none", result, true, cache);
  EXPECT_TRUE(none.at("content").at(0).at("text").as_string().starts_with(
      "internal output mismatch for none: advertised output schema unavailable;"));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(cache.preparations(), 2u);
}

TEST(ResultEnvelope, ADaemonMustAdvertiseThisBuildsDocument) {
  const auto result = parse(R"({"content":[],"structuredContent":{"effect":"unverifiable","route":"dom"}})");
  auto ours = contract::tool_output_schema("click");
  ASSERT_TRUE(ours);
  EXPECT_EQ(check_daemon_output_schema("click", result, ours), result);
  EXPECT_EQ(check_daemon_output_schema("click", parse(R"({"content":[]})"), std::nullopt), parse(R"({"content":[]})"));
  const std::string refused = "incompatible daemon output schema for click; use matching proxy and daemon versions";
  EXPECT_EQ(check_daemon_output_schema("click", result, parse("{}")).error().message, refused);
  // A number written 1.0 where this build writes 1 is another document.
  auto respelled = parse(velmoran::json::write_sorted(*ours));
  bool changed = false;
  std::function<void(boost::json::value&)> respell = [&](boost::json::value& v) {
    if (changed) return;
    if (v.is_int64() || v.is_uint64()) {
      v = v.to_number<double>();
      changed = true;
    } else if (auto* o = v.if_object()) {
      for (auto& m : *o) respell(m.value());
    } else if (auto* a = v.if_array()) {
      for (auto& e : *a) respell(e);
    }
  };
  respell(respelled);
  ASSERT_TRUE(changed);
  EXPECT_EQ(check_daemon_output_schema("click", result, respelled).error().message, refused);
  EXPECT_EQ(check_daemon_output_schema("echo", result, parse("{}")).error().message,
            "incompatible daemon output schema for echo; use matching proxy and daemon versions");
}

}  // namespace
}  // namespace quv::mcp
