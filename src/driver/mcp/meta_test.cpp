// The per-request metadata checks, the connection gate, the decoration of
// versioned answers and the tools/call precheck.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "driver/mcp/meta.hpp"
#include "driver/mcp/wire.hpp"

namespace quv::mcp {
namespace {

using boost::json::parse;

// Dereferences the read without a check, so the lines given here must be readable as requests,
// even those whose id or metadata is bad.
Request request(std::string_view line) { return *read_request(line); }

// The written answer of a refused request, or "versioned"/"unversioned".
std::string meta_outcome(std::string_view line) {
  auto r = parse_mcp_meta(request(line));
  if (r) return *r ? "versioned" : "unversioned";
  return write_response(r.error());
}

// The rows show which check wins when several would refuse. The jsonrpc "1.0" row also lacks a
// protocol version, yet it gets -32600 because the envelope is judged before the metadata.
TEST(McpMeta, ChecksInOrder) {
  // Fragments to splice into a _meta object, so the last rows can carry the version alone or both
  // keys.
  const std::string v = R"("io.modelcontextprotocol/protocolVersion":"2026-07-28")";
  const std::string caps = R"("io.modelcontextprotocol/clientCapabilities":{})";
  struct Case {
    std::string line;
    std::string outcome;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "unversioned"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"other":1}}})", "unversioned"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":3}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"MCP _meta must be an object"}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"server/discover"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32602,"message":"MCP params must be an object"}})"},
      {R"({"jsonrpc":"2.0","id":-4,"method":"server/discover","params":{}})",
       R"({"jsonrpc":"2.0","id":-4,"error":{"code":-32602,"message":"Missing or invalid MCP protocolVersion metadata"}})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"server/discover","params":{}})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid JSON-RPC request"}})"},
      {R"({"jsonrpc":"2.0","method":"server/discover","params":{}})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid JSON-RPC request"}})"},
      {R"({"jsonrpc":"1.0","id":1,"method":"tools/list","params":{"_meta":{)" + caps + "}}}",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid JSON-RPC request"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2025-06-18","supported":["2026-07-28"]}}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":{)" + v + "}}}",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Missing or invalid MCP clientCapabilities metadata"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":{)" + v + "," + caps + "}}}", "versioned"},
  };
  // The written text is compared, so a change in the order of the error's members fails as well.
  for (const auto& c : cases) EXPECT_EQ(meta_outcome(c.line), c.outcome) << c.line;
}

// The steps share one flag and depend on their order: the same tools/list is refused first and
// admitted last, and only the classic initialize in between makes the difference.
TEST(McpMeta, GateAdmitsClassicClientsAfterInitialize) {
  bool initialized = false;
  auto list = request(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
  auto refused = check_mcp_metadata(list, initialized);
  ASSERT_FALSE(refused);
  EXPECT_EQ(write_response(refused.error()),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Missing required per-request MCP metadata"}})");
  // The method is matched case-sensitively, so this is refused like any other request before the
  // handshake.
  EXPECT_FALSE(check_mcp_metadata(request(R"({"jsonrpc":"2.0","id":1,"method":"Initialize"})"), initialized));
  const std::string versioned_init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})";
  // A refusal compares unequal to both true and false, so these comparisons check admission and
  // the versioned flag at once.
  EXPECT_EQ(check_mcp_metadata(request(versioned_init), initialized), true);
  // A client that initializes with full metadata stays on the per-request form and has to send it
  // each time.
  EXPECT_FALSE(initialized);
  // False here means admitted but unversioned, not refused.
  EXPECT_EQ(check_mcp_metadata(request(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"), initialized), false);
  EXPECT_TRUE(initialized);
  EXPECT_EQ(check_mcp_metadata(list, initialized), false);
}

TEST(McpMeta, DecoratesOnlyVersionedObjectResults) {
  // Takes the result as JSON text and returns the whole written answer. The expected strings have
  // the result's members in key order although the decoration adds resultType before _meta, so
  // they depend on the writer's ordering too.
  auto decorated = [](bool versioned, std::string_view method, std::string_view result) {
    return write_response(server_info_meta(versioned, method, result_response(1, parse(result))));
  };
  EXPECT_EQ(decorated(true, "tools/list", R"({"tools":[]})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quv-driver","version":"0.62.1"}},"cacheScope":"private","resultType":"complete","tools":[],"ttlMs":0}})");
  // An existing _meta object keeps its "a" beside the server's identity, and a tools/call gets no
  // caching hints.
  EXPECT_EQ(decorated(true, "tools/call", R"({"_meta":{"a":1},"content":[]})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"_meta":{"a":1,"io.modelcontextprotocol/serverInfo":{"name":"quv-driver","version":"0.62.1"}},"content":[],"resultType":"complete"}})");
  // A _meta that is a string is replaced outright. The method matches by its "/read" ending,
  // however many segments come before it.
  EXPECT_EQ(decorated(true, "a/b/c/read", R"({"_meta":"x"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"quv-driver","version":"0.62.1"}},"cacheScope":"private","resultType":"complete","ttlMs":0}})");
  // The slash is part of the ending, so a bare "list" gets no hints.
  EXPECT_EQ(decorated(true, "list", "{}").find("ttlMs"), std::string::npos);
  EXPECT_EQ(decorated(false, "tools/list", "{}"), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // An array result has nowhere to put the members, so it passes unchanged even when versioned.
  EXPECT_EQ(decorated(true, "tools/list", "[]"), R"({"jsonrpc":"2.0","id":1,"result":[]})");
}

// Runs a line through reading, parameter parsing and the precheck as one chain, and reduces the
// outcome to the error message or "pass".
TEST(McpMeta, PrechecksToolCalls) {
  const auto tools = parse(R"({"tools":[{"name":"echo"}]})");
  auto precheck = [&](std::string_view line, bool versioned, const boost::json::value& list) {
    Request r = request(line);
    auto params = parse_tool_call_params(r);
    // A list without a "tools" array advertises nothing, which is what makes the `{}` case refuse
    // "echo".
    auto advertised = [&](std::string_view name) {
      const auto* listed = list.is_object() ? list.as_object().if_contains("tools") : nullptr;
      return listed && listed->is_array() && tool_is_advertised(listed->as_array(), name);
    };
    auto refused = check_tool_call_request(params, 9, versioned, advertised);
    return refused ? refused->error()->message : std::string("pass");
  };
  // Absent params have a message of their own; params that are present but give no string name
  // share "missing tool name", whether they are an array, null or an object.
  EXPECT_EQ(precheck(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", false, tools), "Invalid params: missing params");
  EXPECT_EQ(precheck(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[]})", true, tools),
            "Invalid params: missing tool name");
  for (const char* params : {"null", "{}", R"({"name":3})"}) {
    EXPECT_EQ(precheck(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)") + params + "}", false,
                       tools),
              "Invalid params: missing tool name")
        << params;
  }
  // The shape of the arguments is checked for unversioned calls too, unlike the tool's name in the
  // next two cases.
  EXPECT_EQ(precheck(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":[]}})", false, tools),
            "Tool arguments must be an object");
  EXPECT_EQ(precheck(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"other"}})", false, tools), "pass");
  EXPECT_EQ(precheck(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"other"}})", true, tools),
            "Unknown tool: other");
  EXPECT_EQ(precheck(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})", true, tools), "pass");
  EXPECT_EQ(precheck(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})", true, parse("{}")),
            "Unknown tool: echo");
  // Only an object whose "name" is that very string counts.
  const auto odd = parse(R"({"tools":[3,{"name":1},{"title":"echo"},{"name":"Echo"},{"name":"echo"}]})");
  // The number, the numeric name, the object without a name and the differently cased "Echo" are
  // stepped over, and the fifth element matches.
  EXPECT_EQ(precheck(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})", true, odd), "pass");
  // "title" occurs in the list as a key only, and keys are not names.
  EXPECT_EQ(precheck(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"title"}})", true, odd),
            "Unknown tool: title");
}

// Left-out arguments become an empty object, but an explicit null or an array is kept as it is.
// Parsing therefore succeeds for both, and it is the precheck that refuses them as not being an
// object.
TEST(McpWire, ToolCallParamsKeepTheirArgumentsAsSent) {
  struct Case {
    const char* params;  // none: the member is left out
    std::string outcome;
  } cases[] = {
      {nullptr, "missing params"},
      {"null", "missing tool name"},
      {"{}", "missing tool name"},
      {R"({"name":3})", "missing tool name"},
      {R"({"name":"click"})", "click {}"},
      {R"({"name":"click","arguments":null})", "click null"},
      {R"({"name":"click","arguments":[1]})", "click [1]"},
  };
  for (const auto& c : cases) {
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call")";
    // A null pointer leaves the member out, while the text "null" sends it; the two give different
    // errors. The closing brace is added afterwards for both forms.
    if (c.params) line += std::string(R"(,"params":)") + c.params;
    Request r = request(line + "}");
    auto params = parse_tool_call_params(r);
    // Success is written as the name, a space and the serialized arguments, so one string can
    // stand for either outcome.
    EXPECT_EQ(params ? params->first + " " + boost::json::serialize(params->second) : params.error().message, c.outcome)
        << line;
  }
}

}  // namespace
}  // namespace quv::mcp
