// The engine's tools as an MCP connection sees them: which calls the
// permission check refuses before the tool's existence is asked.

#include "driver/mcp/engine_host.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json_tree.hpp"
#include "driver/engine/results.hpp"
#include "driver/engine/testing/engine_test_support.hpp"

namespace quv::mcp {
namespace {

using namespace quv::engine::testing;

TEST(EngineToolHost, RefusesActionsAimedAtTheDriversOwnProcess) {
  TestRuntime t([&](engine::ToolRegistry& r) { r.register_tool(fake("click", plain_body())); });
  EngineToolHost host(t.runtime);
  const std::string own = std::to_string(::getpid());
  const std::string refused = "Permission denied: Quv Driver refuses operations that target its own process";
  struct Case {
    std::string tool, arguments, answer;  // "" passes
  } cases[] = {
      {"click", "{\"pid\":" + own + "}", refused},
      {"click", R"({"target":{"kind":"window","pid":)" + own + R"(,"window_id":1}})", refused},
      {"run_actions", "{\"pid\":" + own + "}", refused},
      {"click", "{\"pid\":\"" + own + "\"}", ""},
      {"click", R"({"pid":1})", ""},
      {"list_windows", "{\"pid\":" + own + "}", ""},  // no action on the process
  };
  for (const auto& c : cases) {
    auto arguments = boost::json::parse(c.arguments);
    EXPECT_EQ(host.check_permission(c.tool, arguments.as_object()).value_or(""), c.answer) << c.tool << c.arguments;
  }
}

// The text written straight from a result holds the value of the result,
// its members in MCP's documented order.
TEST(WriteCallToolResult, WritesTheResultsValueInMcpsMemberOrder) {
  engine::ToolResult plain = engine::text_tool_result("a \"quoted\"\nline \xE2\x9C\x93");
  engine::ToolResult full = engine::text_tool_result("first");
  full.content.push_back({std::nullopt, boost::json::parse(R"({"annotations":{"z":1,"a":2},"type":"image",)"
                                                           R"("mimeType":"image/png","data":"AA=="})")});
  full.is_error = false;
  full.structured = boost::json::parse(R"({"z":1,"a":{"y":[2.5,{"c":null,"b":true}],"x":"s"}})");
  engine::ToolResult empty;
  empty.is_error = true;
  for (const auto* result : {&plain, &full, &empty}) {
    EXPECT_EQ(boost::json::parse(write_call_tool_result(*result)), sorted_tool_result_json(*result));
  }
  const std::pair<const engine::ToolResult*, std::string_view> texts[] = {
      {&plain, R"({"content":[{"type":"text","text":"a \"quoted\"\nline ✓"}]})"},
      {&full, R"({"content":[{"type":"text","text":"first"},{"type":"image","data":"AA==",)"
              R"("mimeType":"image/png","annotations":{"a":2,"z":1}}],"isError":false,)"
              R"("structuredContent":{"a":{"x":"s","y":[2.5,{"b":true,"c":null}]},"z":1}})"},
      {&empty, R"({"content":[],"isError":true})"},
  };
  for (const auto& [result, text] : texts) EXPECT_EQ(write_call_tool_result(*result), text);
  EXPECT_EQ(write_call_tool_result(engine::refusal_result("X", "M")),
            R"({"content":[{"type":"text","text":"M"}],"isError":true,)"
            R"("structuredContent":{"refusal":{"code":"X","message":"M"},"status":"refused"}})");
}

}  // namespace
}  // namespace quv::mcp
