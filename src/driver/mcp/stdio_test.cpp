// The MCP surface over stdio against real clients: the MCP SDK's own client
// for the classic form, and a hand-written client for the per-request form.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <sstream>

#include "driver/contract/schema_peers_test_support.hpp"

namespace quv::mcp {
namespace {

using boost::json::parse;
using quv::contract::test::run_peer;
using quv::contract::test::source_path;

const std::string kHarness = VELMORAN_BINARY_DIR "/tests/quv_mcp_stdio_harness";

std::string node(const char* script) { return "node " + source_path("tests/peers/").string() + script + " " + kHarness; }

TEST(McpStdio, TheSdkClientInitializesListsAndCalls) {
  auto seen = parse(run_peer(node("driver_mcp_sdk_check.mjs"), ""));
  EXPECT_EQ(seen.at("protocolVersion"), "2025-06-18");
  EXPECT_EQ(seen.at("serverVersion"), parse(R"({"name":"quv-driver","version":"0.62.1"})"));
  EXPECT_EQ(seen.at("capabilities"),
            parse(R"({"extensions":{"io.modelcontextprotocol/skills":{}},"resources":{},"tools":{}})"));
  EXPECT_TRUE(seen.at("instructions").as_string().starts_with("quv-driver: background GUI automation."));
  EXPECT_EQ(seen.at("tools"), parse(R"(["echo","fails"])"));
  EXPECT_EQ(seen.at("echo"), parse(R"({"content":[{"type":"text","text":"hello"}]})"));
  EXPECT_EQ(seen.at("fails"),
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
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"message":"m"},)" + meta + "}}",
       R"({"jsonrpc":"2.0","id":5,"result":{)" + info + R"(,"content":[{"text":"m","type":"text"}],"resultType":"complete"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"nope",)" + meta + "}}",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Unknown tool: nope"}})"},
      // A versioned initialize leaves the connection uninitialized.
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Missing required per-request MCP metadata"}})"},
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
  EXPECT_EQ(result.at("tools").as_array().size(), 2u);

  auto discovered = parse(run_peer(node("driver_mcp_raw_client.mjs"),
                                   R"({"jsonrpc":"2.0","id":9,"method":"server/discover","params":{)" + meta + "}}\n"));
  EXPECT_EQ(discovered.at("result").at("supportedVersions"), parse(R"(["2026-07-28"])"));
  EXPECT_EQ(discovered.at("result").at("cacheScope"), "private");
}

}  // namespace
}  // namespace quv::mcp
