// The MCP surface over stdio against real clients: the MCP SDK's own client
// for the classic form, and a hand-written client for the per-request form.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <sstream>

#include "driver/contract/schema_peers_test_support.hpp"
#include "base/test_paths.hpp"

namespace quv::mcp {
namespace {

using boost::json::parse;
using boost::json::value;
using quv::contract::test::run_peer;
using quv::contract::test::source_path;

const std::string kHarness = ::velmoran::test_support::binary_dir() + "/tests/quv_mcp_stdio_harness";

std::string node(const char* script) { return "node " + source_path("tests/peers/").string() + script + " " + kHarness; }

TEST(McpStdio, TheSdkClientInitializesListsAndCalls) {
  auto seen = parse(run_peer(node("driver_sdk_session.mjs"),
                             R"({"name":"get_guide","arguments":{"topic":"hello"}})"
                             "\n"
                             R"({"name":"health_report","arguments":{}})"));
  EXPECT_EQ(seen.at("protocolVersion"), "2025-06-18");
  EXPECT_EQ(seen.at("serverVersion"), parse(R"({"name":"quv-driver","version":"0.62.1"})"));
  EXPECT_EQ(seen.at("capabilities"),
            parse(R"({"extensions":{"io.modelcontextprotocol/skills":{}},"resources":{},"tools":{}})"));
  EXPECT_TRUE(seen.at("instructions").as_string().starts_with("quv-driver: background GUI automation."));
  boost::json::array names;
  for (const auto& tool : seen.at("tools").as_array()) names.push_back(tool.at("name"));
  EXPECT_EQ(value(names), parse(R"(["get_guide","health_report","click","get_window_state","start_recording","kill_app"])"));
  EXPECT_EQ(seen.at("calls").at(0), parse(R"({"content":[{"type":"text","text":"hello"}]})"));
  EXPECT_EQ(seen.at("calls").at(1),
            parse(R"({"content":[{"type":"text","text":"it broke"}],"isError":true,
                      "structuredContent":{"code":"tool_invocation_failed","detail":"the device is gone"}})"));
}

TEST(McpStdio, TheHandWrittenClientSpeaksThePerRequestForm) {
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  const std::string info = R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quv-driver","version":"0.62.1"}})";
  struct Exchange {
    std::string request;
    std::string answer;
  } exchanges[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Missing required per-request MCP metadata"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"server/discover"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"MCP params must be an object"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2025-06-18","supported":["2026-07-28"]}}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{)" + meta + "}}",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Unknown method: initialize"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_guide","arguments":{"topic":"m"},)" + meta + "}}",
       R"({"jsonrpc":"2.0","id":5,"result":{)" + info + R"(,"content":[{"text":"m","type":"text"}],"resultType":"complete"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"nope",)" + meta + "}}",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Unknown tool: nope"}})"},
      // A versioned initialize leaves the connection uninitialized.
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Missing required per-request MCP metadata"}})"},
      // A null id is an id: the request is answered, and refused.
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/list","params":{)" + meta + "}}",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid JSON-RPC request"}})"},
  };
  std::string requests;
  for (const auto& e : exchanges) requests += e.request + "\n";
  std::istringstream answers(run_peer(node("driver_mcp_raw_client.mjs"), requests));
  std::string line;
  for (const auto& e : exchanges) {
    ASSERT_TRUE(std::getline(answers, line)) << e.request;
    EXPECT_EQ(line, e.answer) << e.request;
  }

  auto listed = parse(run_peer(node("driver_mcp_raw_client.mjs"),
                               R"({"jsonrpc":"2.0","id":"l","method":"tools/list","params":{)" + meta + "}}\n"));
  const auto& result = listed.at("result");
  EXPECT_EQ(result.at("resultType"), "complete");
  EXPECT_EQ(result.at("_meta").at("io.modelcontextprotocol/serverInfo"),
            parse(R"({"name":"quv-driver","version":"0.62.1"})"));
  EXPECT_EQ(result.at("ttlMs"), 0);
  EXPECT_EQ(result.at("cacheScope"), "private");
  EXPECT_EQ(result.at("tools").as_array().size(), 6u);

  auto discovered = parse(run_peer(node("driver_mcp_raw_client.mjs"),
                                   R"({"jsonrpc":"2.0","id":9,"method":"server/discover","params":{)" + meta + "}}\n"));
  EXPECT_EQ(discovered.at("result").at("supportedVersions"), parse(R"(["2026-07-28"])"));
  EXPECT_EQ(discovered.at("result").at("cacheScope"), "private");
}

// Lines straight to the harness (each may name its connection), the
// answers' results or errors back.
std::vector<value> exchange(const std::string& options, const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  std::istringstream answers(run_peer(kHarness + " " + options, input));
  std::vector<value> out;
  std::string line;
  while (std::getline(answers, line)) {
    auto answer = parse(line);
    out.push_back(answer.as_object().contains("result") ? answer.at("result") : answer.at("error"));
  }
  return out;
}

std::string initialize(const std::string& connection = "") {
  return connection + R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})";
}

std::string tool_call(const std::string& connection, const std::string& tool, const std::string& arguments) {
  return connection + R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

std::string refusal_of(const value& result) {
  if (!result.as_object().contains("isError")) return "";
  const auto& structured = result.at("structuredContent");
  if (const auto* refusal = structured.as_object().if_contains("refusal")) {
    return std::string(refusal->at("code").as_string());
  }
  return std::string(structured.at("code").as_string());
}

TEST(McpStdio, CallsAHostileClientMakesAreRefused) {
  const auto answers = exchange("", {
      initialize(),
      tool_call("", "kill_app", R"({"pid":1})"),
      tool_call("", "click", R"({"ui_tree_revision":3})"),
      tool_call("", "click", R"({"zzz":1})"),
      tool_call("", "click", R"({"target":{"kind":"window","pid":1,"window_id":2},"window_id":5})"),
      tool_call("", "nope", "{}"),
      tool_call("", "click", R"({"role":"button","name":"OK"})"),
      tool_call("", "get_window_state", R"({"role":"button","name":"OK"})"),
  });
  ASSERT_EQ(answers.size(), 8u);
  EXPECT_EQ(refusal_of(answers[1]), "foreign_process_termination_denied");
  // The contract's click names its target and delivery.
  EXPECT_EQ(refusal_of(answers[2]), "invalid_arguments") << answers[2];
  EXPECT_EQ(refusal_of(answers[3]), "invalid_arguments");
  // The text without the recovery hint's line.
  const auto text = [&](std::size_t i) {
    const std::string_view all = answers[i].at("content").at(0).at("text").as_string();
    return std::string(all.substr(0, all.find("\nNext: ")));
  };
  EXPECT_EQ(text(2), "click: invalid arguments: \"target\" is a required property");
  EXPECT_TRUE(text(3).starts_with("click: unknown argument zzz; accepted: ")) << text(3);
  EXPECT_EQ(text(3).find("session"), std::string::npos) << text(3);
  EXPECT_TRUE(text(6).starts_with("click: unknown arguments name, role; accepted: ")) << text(6);
  EXPECT_TRUE(text(6).ends_with(". To target by role/name/app/window, send the same arguments as one run_steps step: "
                                "run_steps {\"steps\":[{\"click\": {...}}]}"))
      << text(6);
  EXPECT_TRUE(text(7).starts_with("get_window_state: unknown arguments name, role; accepted: ")) << text(7);
  EXPECT_EQ(text(7).find("run_steps"), std::string::npos) << text(7);
  EXPECT_EQ(refusal_of(answers[4]), "invalid_action_target");
  EXPECT_EQ(answers[4].at("content").at(0).at("text"),
            "target cannot be combined with legacy scope, pid, or window_id fields");
  EXPECT_EQ(refusal_of(answers[5]), "unknown_tool");
}

TEST(McpStdio, RoutineWorkInStandardModeIsNotPutToThePerson) {
  // The person declines everything, yet a recording into an exact folder is
  // routine in standard mode: it runs without asking.
  velmoran::test_support::TempDir dir;
  const auto answers = exchange("", {
      initialize(),
      tool_call("", "start_recording", R"({"output_dir":")" + dir.path().string() + "\"}"),
  });
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(refusal_of(answers[1]), "") << answers[1];
}

}  // namespace
TEST(McpStdio, NullParamsNameNoTool) {
  const std::string lines = initialize() + "\n" +
                            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":null})" "\n"
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})" "\n";
  std::istringstream answers(run_peer(node("driver_mcp_raw_client.mjs"), lines));
  std::vector<std::string> got;
  for (std::string line; std::getline(answers, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: missing tool name"}})");
  EXPECT_EQ(got[2], R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid params: missing params"}})");
}

}  // namespace quv::mcp
