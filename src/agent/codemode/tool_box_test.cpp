/*
 * Tests the two free functions on plain data, and ToolBox against a session loaded by the
 * AgentTest fixture. The session cases list tools, call them by name and use the store, then
 * repeat some of this after the session has gone to see the fallbacks. Calls are coroutines and
 * are driven to their end by the fixture's run().
 */
#include "agent/codemode/tool_box.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/session/session_test_support.hpp"

namespace velmoran::agent::codemode {
namespace {

namespace asio = boost::asio;
using session::testing::AgentTest;

// The entries share one id, which is harmless because fold_store() looks at the body alone.
protocol::Entry store_entry(Store values) {
  protocol::Entry e;
  e.id = "s";
  e.body = protocol::body::Store{std::move(values)};
  return e;
}

TEST(ToolBoxStore, FoldOfTheStoreEntries) {
  EXPECT_EQ(fold_store({store_entry({{"a", 1}}), store_entry({{"b", 2}}), store_entry({{"a", nullptr}})}),
            (Store{{"b", 2}}));
  // The later value replaces the earlier one even when its type differs.
  EXPECT_EQ(fold_store({store_entry({{"a", 1}}), store_entry({{"a", "x"}})}), (Store{{"a", "x"}}));
  EXPECT_TRUE(fold_store({}).empty());
}

TEST(ToolBoxNamespaces, DashesUnderscoresAndThePrefixAreAlike) {
  // Two of these names fall into the namespace "mcp__my_server". The expected result is that of
  // "my-server", which sorts first, and its empty description comes back as none.
  const std::vector<mcp::ServerInfo> servers = {{"zeta", "last", std::nullopt},
                                              {"my-server", "", "use it kindly"},
                                              {"my_server", "second of that name", std::nullopt}};
  for (const char* name : {"my-server", "my_server", "mcp__my_server", "mcp__my-server"}) {
    EXPECT_EQ(find_namespace(servers, name),
              (NamespaceDescription{"mcp__my_server", std::nullopt, "use it kindly"}))
        << name;
  }
  EXPECT_EQ(find_namespace(servers, "zeta")->description, "last");
  EXPECT_FALSE(find_namespace(servers, "other"));
  // Only a query loses the prefix, and only in lower case.
  const std::vector<mcp::ServerInfo> prefixed = {{"mcp__x", "prefixed", std::nullopt}};
  // One prefix is taken off the query and one is put on again, so a server called "mcp__x" is
  // reached by the doubled form, while "mcp__x" asks for a server called "x".
  EXPECT_EQ(find_namespace(prefixed, "mcp__mcp__x")->name, "mcp__mcp__x");
  EXPECT_FALSE(find_namespace(prefixed, "mcp__x"));
  EXPECT_FALSE(find_namespace(servers, "MCP__zeta"));
  // With a single underscore this is no prefix, so it is looked up as a server name.
  EXPECT_FALSE(find_namespace(servers, "mcp_"));
}

class EchoHostTool final : public tools::Tool {
 public:
  [[nodiscard]] tools::ToolDefinition definition() const override {
    return tools::tool_spec("host_echo", "Echoes.", boost::json::object{{"type", "object"}});
  }
  asio::awaitable<Result<tools::ToolOutput>> call(json::Document args, tools::ToolContext) override {
    // Returning the arguments as JSON lets the test see that the input reached the tool unchanged.
    co_return tools::text_output(json::serialize(json::to_value(args.root())));
  }
};

class ToolBoxTest : public AgentTest {};

TEST_F(ToolBoxTest, OperationsOnALiveSessionAndAfterIt) {
  host_->thread_tools_ = {std::make_shared<EchoHostTool>()};
  auto s = load();
  ToolBox box(s);
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& d : box.tool_definitions()) out.push_back(d.name);
    return out;
  }();
  EXPECT_NE(std::ranges::find(names, "bash"), names.end());
  EXPECT_NE(std::ranges::find(names, "host_echo"), names.end());

  const auto call = [&](std::string name) {
    return run(box.call_by_name(std::move(name), *json::Document::parse(R"({"x":1})"), {"c1", {}, false}));
  };
  const auto echoed = call("host_echo");
  EXPECT_FALSE(echoed.is_error);
  EXPECT_EQ(protocol::content_text(echoed.content), R"({"x":1})");
  EXPECT_EQ(s->host_calls().get(), 0u);
  // "codemode" is turned away by name in call_by_name(), before any lookup, yet reads like a tool
  // that does not exist.
  for (const char* missing : {"codemode", "computer", "nothing"}) {
    const auto out = call(missing);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(protocol::content_text(out.content), "Tool " + std::string(missing) + " not found");
  }

  box.save_store({{"a", 1}, {"b", 2}});
  // This second entry names "a" alone, so "b" has to survive from the first one.
  box.save_store({{"a", nullptr}});
  EXPECT_EQ(box.load_store(), (Store{{"b", 2}}));

  // The box holds the session weakly, but this pointer would keep it alive, and the calls below
  // would still find it.
  s.reset();
  unload("t1");
  settle();
  EXPECT_TRUE(box.tool_definitions().empty());
  EXPECT_TRUE(box.load_store().empty());
  // The text shows that the call stopped at the missing session and not at the tool lookup, which
  // would have said "not found".
  EXPECT_EQ(protocol::content_text(call("host_echo").content), "the thread was unloaded");
}

TEST_F(ToolBoxTest, ScriptsReachTheFileTools) {
  auto s = load();
  ToolBox box(s);
  std::vector<std::string> names;
  for (const auto& d : box.tool_definitions()) names.push_back(d.name);
  for (const char* name : {"read", "write", "edit"}) EXPECT_NE(std::ranges::find(names, name), names.end()) << name;

  const auto call = [&](std::string name, std::string input) {
    return protocol::content_text(
        run(box.call_by_name(std::move(name), *json::Document::parse(std::move(input)), {"c1", {}, true})).content);
  };
  // The literals are raw, so \r and \n are JSON escapes and become line ends when the input is
  // parsed. The three calls build on one another through the same file.
  EXPECT_EQ(call("write", R"({"path": "dir/a.txt", "content": "one\r\ntwo\r\n"})"), "Successfully wrote to dir/a.txt");
  EXPECT_EQ(call("edit", R"({"path": "dir/a.txt", "oldText": "two", "newText": "2\n3"})"),
            "Successfully replaced 1 block(s) in dir/a.txt.");
  // The edit passed "2\n3" with a bare newline, but the file has CRLF line ends and the new text
  // takes them on. Offset 2 starts at the second line, so "one" is left out.
  EXPECT_EQ(call("read", R"({"path": "dir/a.txt", "offset": 2})"), "2\r\n3\r\n");
}

}  // namespace
}  // namespace velmoran::agent::codemode
