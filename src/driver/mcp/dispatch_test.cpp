// One request to one response: the order of the checks, what a tool is
// handed, and how its answers come back.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/async_test_support.hpp"
#include "base/json_tree.hpp"
#include "driver/mcp/dispatch.hpp"

namespace quv::mcp {
namespace {

namespace asio = boost::asio;
using boost::json::parse;
using boost::json::value;

class FakeHost final : public McpToolHost {
 public:
  value list_tools() override { return parse(R"({"tools":[{"name":"echo"},{"name":"browser_download"}]})"); }
  bool has_tool(std::string_view name) override { return name != "missing" && name != "denied"; }
  bool advertises_tool(std::string_view name) override { return name == "echo" || name == "browser_download"; }
  asio::awaitable<ToolAnswer> invoke_tool(std::string name, value arguments, engine::CallOptions options) override {
    seen.push_back(arguments);
    options_seen.push_back(std::move(options));
    if (name == "fails") co_return velmoran::fail("it broke");
    if (name == "missing") co_return UnknownTool{};
    if (name == "unreachable") co_return RpcError{-32603, "transport error forwarding `unreachable`: gone", std::nullopt};
    co_return parse(R"({"content":[{"text":"ok","type":"text"}]})");
  }
  // A relay's shaping: refuses what its peer describes differently.
  velmoran::Result<value> shape_result(std::string_view name, value result) override {
    if (name == "mismatched") return velmoran::fail("incompatible output schema for mismatched");
    return McpToolHost::shape_result(name, std::move(result));
  }
  std::optional<std::string> check_permission(std::string_view name, const boost::json::object& arguments) override {
    judged.push_back(arguments);
    if (name == "denied") return "Permission denied: not here";
    return std::nullopt;
  }
  WrittenResult written_tools_listing() override { return written; }
  std::vector<value> seen;
  std::vector<value> judged;  // what the permission check was shown
  std::vector<engine::CallOptions> options_seen;
  WrittenResult written;
};

std::string answer(std::shared_ptr<FakeHost> host, std::string_view line,
                   std::optional<std::string> transport = std::nullopt) {
  std::string out;
  velmoran::test_support::run([&](asio::io_context&) -> asio::awaitable<void> {
    out = write_response(co_await dispatch_mcp_method(*read_request(line), host, transport));
  });
  return out;
}

// What a gathered write of the response's pieces sends, and whether its
// shared piece is the host's own listing (sent, not copied).
std::pair<std::string, bool> sent_in_pieces(std::shared_ptr<FakeHost> host, std::string_view line) {
  ResponsePieces pieces;
  velmoran::test_support::run([&](asio::io_context&) -> asio::awaitable<void> {
    pieces = write_response_pieces(co_await dispatch_mcp_method(*read_request(line), host, std::nullopt));
  });
  std::string text = pieces.head;
  if (pieces.shared) text += *pieces.shared + "}";
  EXPECT_EQ(text.size(), pieces.size()) << line;
  return {text, pieces.shared && pieces.shared == host->written};
}

std::string call(std::string_view name, std::string_view arguments) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + std::string(name) +
         "\",\"arguments\":" + std::string(arguments) + "}}";
}

TEST(McpDispatch, TheCallsSessionTravelsInItsOptionsAndNothingTheClientSentReachesTheTool) {
  using Text = std::optional<std::string>;
  struct Case {
    const char* arguments;
    Text transport;
    const char* seen;
    Text session, transport_seen;
  } cases[] = {
      {R"({"session":"s","_session_id":"forged","k":1})", "t", R"({"k":1,"session":"s"})", "s", "t"},
      {R"({"session":"s"})", std::nullopt, R"({"session":"s"})", "s", "s"},
      {R"({})", "t", "{}", "t", "t"},
      {R"({"session":5})", std::nullopt, R"({"session":5})", std::nullopt, std::nullopt},
      // An empty name is none (the connection's session); "default" is the sessionless key.
      {R"({"session":""})", "t", R"({"session":""})", "t", "t"},
      {R"({"session":"default"})", "t", R"({"session":"default"})", "default", "t"},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<FakeHost>();
    answer(host, call("echo", c.arguments), c.transport);
    ASSERT_EQ(host->seen.size(), 1u);
    EXPECT_EQ(velmoran::json::write_sorted(host->seen[0]), c.seen) << c.arguments;
    // The policy judges the call as the client sent it.
    ASSERT_EQ(host->judged.size(), 1u);
    EXPECT_EQ(velmoran::json::write_sorted(host->judged[0]), velmoran::json::write_sorted(parse(c.arguments)))
        << c.arguments;
    EXPECT_EQ(host->options_seen[0].session_id, c.session) << c.arguments;
    EXPECT_EQ(host->options_seen[0].transport_session_id, c.transport_seen) << c.arguments;
    EXPECT_FALSE(host->options_seen[0].download_approved);
  }
  auto host = std::make_shared<FakeHost>();
  answer(host, call("browser_download", R"({"_quv_browser_download_mcp_host_approved":false})"));
  answer(host, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})");
  EXPECT_EQ(velmoran::json::write_sorted(host->seen[0]), "{}");
  EXPECT_TRUE(host->options_seen[0].download_approved);
  EXPECT_EQ(velmoran::json::write_sorted(host->seen[1]), "{}");
}

TEST(McpDispatch, AnswersEachMethod) {
  auto host = std::make_shared<FakeHost>();
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  struct Case {
    std::string line;
    std::string answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"echo"},{"name":"browser_download"}]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)" + meta + "}}",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Unknown method: initialize"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"Tools/list"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Unknown method: Tools/list"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {call("missing", "{}"),
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"Unknown tool: missing","type":"text"}],"isError":true,"structuredContent":{"code":"unknown_tool"}}})"},
      {call("denied", "{}"),
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"Permission denied: not here","type":"text"}],"isError":true,"structuredContent":{"code":"permission_denied"}}})"},
      {call("fails", "{}"),
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"it broke","type":"text"}],"isError":true,"structuredContent":{"code":"tool_invocation_failed","exit_code":1}}})"},
      {call("unlisted", "{}"), R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"ok","type":"text"}]}})"},
      {call("unreachable", "{}"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"transport error forwarding `unreachable`: gone"}})"},
      {call("mismatched", "{}"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"incompatible output schema for mismatched"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"unlisted",)" + meta + "}}",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: unlisted"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo",)" + meta + "}}",
       R"({"jsonrpc":"2.0","id":1,"result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quv-driver","version":"0.62.1"}},"content":[{"text":"ok","type":"text"}],"resultType":"complete"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(host, c.line), c.answer) << c.line;
}

// A host's listing written once answers like the one written per request;
// a versioned request still gets its own members.
TEST(McpDispatch, AWrittenListingAnswersAsTheListingDoes) {
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  const std::string lines[] = {
      R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{)" + meta + "}}",
  };
  auto plain = std::make_shared<FakeHost>();
  auto written = std::make_shared<FakeHost>();
  written->written = std::make_shared<const std::string>(velmoran::json::write_sorted(written->list_tools()));
  for (const auto& line : lines) {
    EXPECT_EQ(answer(written, line), answer(plain, line)) << line;
    const auto [sent, shared] = sent_in_pieces(written, line);
    EXPECT_EQ(sent, answer(plain, line)) << line;
    EXPECT_EQ(shared, line != lines[2]) << line;
  }
  EXPECT_NE(answer(written, lines[2]).find(R"("ttlMs":0)"), std::string::npos);
}

TEST(McpDispatch, InitializeNamesTheClassicVersion) {
  auto out = parse(answer(std::make_shared<FakeHost>(),
                          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2030-01-01"}})"));
  const auto& result = out.at("result");
  EXPECT_EQ(result.at("protocolVersion"), "2025-06-18");
  EXPECT_EQ(result.at("capabilities"), server_capabilities());
  EXPECT_EQ(result.at("serverInfo"), parse(R"({"name":"quv-driver","version":"0.62.1"})"));
  const auto& text = result.at("instructions").as_string();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 14);
  EXPECT_TRUE(text.starts_with("quv-driver: background GUI automation."));
}

}  // namespace
}  // namespace quv::mcp
