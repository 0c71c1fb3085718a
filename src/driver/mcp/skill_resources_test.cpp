// The catalogue methods as the dispatcher hands them over, the
// instructions of both platform records, and get_guide as a tool.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/async_test_support.hpp"
#include "base/json_tree.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "driver/mcp/guide_tool.hpp"
#include "driver/mcp/skill_resources.hpp"
#include "driver/skills/documents.hpp"

namespace quv::mcp {
namespace {

using boost::json::parse;
using boost::json::value;

std::optional<std::string> answer(std::string_view line) {
  auto request = read_request(line);
  EXPECT_TRUE(request) << line;
  auto response = list_skill_resources(*request);
  if (!response) return std::nullopt;
  return write_response(*response);
}

std::string refusal(std::string_view message) {
  return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":")" + std::string(message) + R"("}})";
}

TEST(SkillResources, RefusesBadParamsCursorsAndUnknownUris) {
  struct Case {
    std::string_view line;
    std::string expected;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list","params":[]})", refusal("params must be an object")},
      {R"({"jsonrpc":"2.0","id":1,"method":"skills/list","params":"x"})", refusal("params must be an object")},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list","params":{"cursor":null}})",
       refusal("this resource catalog has no continuation cursor")},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"cursor":"a","uri":5}})",
       refusal("this resource catalog has no continuation cursor")},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":5}})", refusal("uri must be a string")},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read"})", refusal("uri must be a string")},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"skill://quv-driver/skill.md"}})",
       refusal("unknown resource URI")},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"skill://quv-driver/"}})",
       refusal("unknown resource URI")},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"skill://quv-driver/SKILL.md?x"}})",
       refusal("unknown resource URI")},
      {R"({"jsonrpc":"2.0","id":1,"method":"skills/get","params":{"uri":"skill://quv-driver/WINDOWS.md"}})",
       refusal("unknown skill URI")},
      {R"({"jsonrpc":"2.0","id":1,"method":"skills/get","params":null})", refusal("uri must be a string")},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"cursor":1}})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1]})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.line), c.expected) << c.line;
  for (std::string_view other : {"prompts/list", "resources/templates/list", "Resources/list", "initialize"}) {
    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(other) + "\"}"), std::nullopt) << other;
  }
}

TEST(SkillResources, ReadsDocumentsAndTheSkillRecord) {
  const auto read = parse(*answer(R"({"jsonrpc":"2.0","id":"r","method":"resources/read","params":{"uri":"skill://quv-driver/SKILL.md"}})"));
  const auto& content = read.at("result").at("contents").as_array()[0];
  EXPECT_EQ(content.at("text").as_string(), skills::find_skill_document("SKILL.md")->text);
  EXPECT_EQ(content.at("mimeType"), "text/markdown");
  const auto listed = parse(*answer(R"({"jsonrpc":"2.0","id":1,"method":"skills/list","params":{}})"));
  const auto got = parse(*answer(R"({"jsonrpc":"2.0","id":1,"method":"skills/get","params":{"uri":"skill://quv-driver/SKILL.md"}})"));
  EXPECT_EQ(listed.at("result").at("skills").as_array()[0], got.at("result").at("skill"));
  const auto discovered = parse(*answer(R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":"any"})"));
  EXPECT_EQ(discovered.at("result").at("supportedVersions"), parse(R"(["2026-07-28"])"));
  EXPECT_FALSE(discovered.at("result").as_object().contains("serverInfo"));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t feed; (feed = text.find('\n', at)) != std::string::npos; at = feed + 1) out.push_back(text.substr(at, feed - at));
  out.push_back(text.substr(at));
  return out;
}

TEST(Instructions, FifteenLinesInThePlatformsWords) {
  const auto linux = lines_of(instructions_text(skills::linux_skill_platform(), true));
  ASSERT_EQ(linux.size(), 15u);
  EXPECT_EQ(linux[4], "3. Act by `element_token` (AT-SPI): row `[N]` is `<snapshot_id>:N`. Pixels only for surfaces "
                      "missing from the tree.");
  EXPECT_EQ(linux[14], "Guides: `get_guide({topic})` (drag, browser, permissions, batching, menus), "
                       "`skill://quv-driver/SKILL.md`, LINUX.md (AT-SPI tree, X11 windows and input, the accessibility "
                       "bus).");
  EXPECT_TRUE(linux[5].ends_with("returns what changed. Loops, branches or retries: one `run_script` call."));
  const auto windows = lines_of(instructions_text(skills::windows_skill_platform(), false));
  EXPECT_EQ(windows[4], "3. Act by `element_token` (UIA): row `[N]` is `<snapshot_id>:N`. Pixels only for surfaces "
                        "missing from the tree.");
  EXPECT_EQ(windows[14], "Guides: `get_guide({topic})` (drag, browser, permissions, batching, menus), "
                         "`skill://quv-driver/SKILL.md`, WINDOWS.md (UIA tree, UWP/ApplicationFrameHost hosting, "
                         "Session 0 isolation).");
  EXPECT_TRUE(windows[5].ends_with("stops at the first failure, returns what changed."));
  for (std::size_t i : {1u, 7u, 9u, 11u, 13u}) EXPECT_EQ(linux[i], "") << i;
}

engine::ToolResult run_guide(const engine::DriverTool& tool, value arguments) {
  engine::testing::TestRuntime rt([](engine::ToolRegistry&) {});
  engine::AuthorizationContext authorization;
  engine::CallOptions options;
  engine::CallScope scope{*rt.runtime, authorization, options, nullptr};
  engine::ToolResult out;
  engine::testing::run([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
    out = co_await tool.invoke(scope, std::move(arguments));
  });
  return out;
}

TEST(GetGuideTool, DescribesItselfAndRefusesUnreadableArguments) {
  auto tool = make_get_guide_tool();
  const auto& d = tool->descriptor();
  EXPECT_EQ(d.name, "get_guide");
  EXPECT_EQ(velmoran::json::write_sorted(d.input_schema),
            R"({"additionalProperties":false,"properties":{"topic":{"description":"One of: overview, drag, browser, permissions, batching, menus. Omit to list the topics.","type":"string"}},"type":"object"})");
  EXPECT_TRUE(d.annotations.read_only);
  auto refused = run_guide(*tool, parse(R"({"topic":5})"));
  EXPECT_TRUE(refused.error());
  EXPECT_EQ(*refused.first_text(), "get_guide: invalid arguments: invalid type: integer `5`, expected a string");
  EXPECT_EQ(refused.structured->at("code"), "invalid_arguments");
  auto listed = run_guide(*tool, parse(R"({"topic":null,"other":1})"));
  EXPECT_FALSE(listed.error());
  EXPECT_TRUE(listed.first_text()->starts_with("Quv Driver guide topics."));
}

}  // namespace
}  // namespace quv::mcp
