#include "agent/mcp/sign_in_store.hpp"

#include <gtest/gtest.h>

namespace velmoran::agent::mcp {
namespace {

// Texts other writers may leave: each reads as these records.
TEST(SignInStore, ReadsWhatEitherWriterLeaves) {
  struct Case {
    std::string text;
    SignInMap want;
  };
  const Registered client{"c", std::nullopt, {}, std::nullopt};
  for (const auto& c : std::vector<Case>{
           {R"({"k":{"client":{"client_id":"c","redirect_uris":null}}})", {{"k", {client, {}, {}, {}}}}},
           {R"({"k":{"tokens":null,"auth_server":null,"extra":1}})", {{"k", {}}}},
           {R"({"k":{"auth_server":["https://a","https://a/x","https://a/t","",null,["S256"],null,true]}})",
            {{"k", {{}, {}, AuthServer{"https://a", "https://a/x", "https://a/t", "", {}, {{"S256"}}, {}, true}, {}}}}},
       }) {
    auto read = parse_sign_in_store(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().full();
    EXPECT_EQ(*read, c.want) << c.text;
  }
  // Unreadable at any level, and the message says where.
  for (const auto& [broken, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"k":{"tokens":{"access_token":"a","expires_at":1.5}}})", "expected u64 at line 1 column 51"},
           {R"({"k":{"client":{"client_id":"a","client_id":"b"}}})", "duplicate field `client_id` at line 1 column 43"},
           {R"({"k":{"client":{"client_id":"c"}},"k":{"resource":"r"}})", "a server's record appears twice at line 1 column 37"},
           {R"({"k":{"tokens":{"scope":"s"}}})", "missing field `access_token` at line 1 column 28"},
           {R"({"k":{"auth_server":["https://a","https://a/x","https://a/t"]}})",
            "invalid length 3, expected struct AuthServer with 8 elements"},
           {"null", "expected a map"},
           {"", "EOF"}}) {
    auto read = parse_sign_in_store(broken);
    ASSERT_FALSE(read) << broken;
    EXPECT_NE(read.error().full().find(message), std::string::npos) << broken << ": " << read.error().full();
  }
  // What the store holds is never shown, also when it is in the wrong place.
  auto misplaced = parse_sign_in_store(R"({"k":{"tokens":"at-secret"}})");
  ASSERT_FALSE(misplaced);
  EXPECT_EQ(misplaced.error().full().find("at-secret"), std::string::npos) << misplaced.error().full();
  EXPECT_EQ(misplaced.error().full(), "expected struct Tokens at line 1 column 26");
}

}  // namespace
}  // namespace velmoran::agent::mcp
