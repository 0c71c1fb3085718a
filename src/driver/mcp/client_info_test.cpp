// The classic client's report: what an initialize request gives, and how
// its texts are cleaned.

#include <gtest/gtest.h>

#include "driver/mcp/client_info.hpp"

namespace quv::mcp {
namespace {

// Dereferences both results unchecked, so the line must parse and its method must be exactly
// "initialize"; the case that expects nothing calls handle_initialize directly.
McpClientInfo info_of(std::string_view line) { return *handle_initialize(*read_request(line)); }

TEST(McpClientInfo, ReadsWhatInitializeCarries) {
  EXPECT_FALSE(handle_initialize(*read_request(R"({"jsonrpc":"2.0","id":1,"method":"Initialize"})")));
  EXPECT_EQ(info_of(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"), McpClientInfo{});
  EXPECT_EQ(info_of(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":[1]})"), McpClientInfo{});
  // Mixes usable and unusable members: the numbers 5 and 7 are not strings and leave client_name
  // and provider unset, while tools counts although its value is null.
  auto full = info_of(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{
      "protocolVersion":"1999-01-01","clientInfo":{"name":5,"version":" 2.1 "},
      "capabilities":{"tools":null,"sampling":{},"elicitation":{"url":{}}},
      "_meta":{"ai.quv/agent-context":{"model":"m1","provider":7}}}})");
  McpClientInfo expected;
  expected.protocol_version = "1999-01-01";
  expected.client_version = "2.1";
  expected.tools = true;
  expected.sampling = true;
  expected.elicitation_url = true;
  expected.agent_context = AgentContext{std::nullopt, "m1", std::nullopt, std::nullopt};
  EXPECT_EQ(full, expected);
  auto bare = info_of(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{
      "capabilities":{"elicitation":true},"_meta":{"ai.quv/agent-context":{"model":1}}}})");
  // The value true is not an object, so neither elicitation flag is set, and a numeric model
  // leaves no text to form a context.
  EXPECT_FALSE(bare.elicitation_form || bare.elicitation_url || bare.agent_context);
}

TEST(McpClientInfo, CleansTexts) {
  // The last case pins the limit to characters, not bytes: 127 letters and one two-byte character
  // make 128 characters in 129 bytes, and the second two-byte character is cut.
  struct Case {
    std::string text;
    std::optional<std::string> clean;
  } cases[] = {
      {" \t ", std::nullopt},
      {"a\nb", "ab"},
      {" \a ", std::nullopt},
      {"\xC2\x85x\xC2\x9F y\xE3\x80\x80", "x y"},
      {std::string(300, 'n'), std::string(128, 'n')},
      {std::string(127, 'e') + "\xC3\xA9\xC3\xA9", std::string(127, 'e') + "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_client_text(c.text), c.clean) << c.text;
}

}  // namespace
}  // namespace quv::mcp
