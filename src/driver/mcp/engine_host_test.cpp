// The engine's tools as an MCP connection sees them: which calls the
// permission check refuses before the tool's existence is asked.

#include "driver/mcp/engine_host.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json_tree.hpp"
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

// The text written straight from a result is the sorted text of its value.
TEST(ToolResultText, IsTheSortedTextOfTheResultsValue) {
  engine::ToolResult plain = engine::text_tool_result("a \"quoted\"\nline \xE2\x9C\x93");
  engine::ToolResult full = engine::text_tool_result("first");
  full.content.push_back({std::nullopt, boost::json::parse(R"({"type":"image","mimeType":"image/png","data":"AA=="})")});
  full.is_error = false;
  full.structured = boost::json::parse(R"({"z":1,"a":{"y":[2.5,{"c":null,"b":true}],"x":"s"}})");
  full.meta = boost::json::parse(R"({"k":2,"b":1})");
  engine::ToolResult empty;
  empty.is_error = true;
  for (const auto* result : {&plain, &full, &empty}) {
    EXPECT_EQ(tool_result_text(*result), velmoran::json::write_sorted(tool_result_json(*result)));
  }
  EXPECT_EQ(tool_result_text(empty), R"({"content":[],"isError":true})");
}

}  // namespace
}  // namespace quv::mcp
