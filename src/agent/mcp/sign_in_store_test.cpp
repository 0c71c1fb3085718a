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
           {R"({"k":{"client":{"client_id":"c"}},"k":{"resource":"r"}})", {{"k", {{}, {}, {}, "r"}}}},
           {R"({"k":{"tokens":null,"auth_server":null,"extra":1}})", {{"k", {}}}},
       }) {
    auto read = parse_sign_in_store(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().full();
    EXPECT_EQ(*read, c.want) << c.text;
  }
  for (const std::string broken : {R"({"k":{"tokens":{"access_token":"a","expires_at":1.5}}})",
                                   R"({"k":{"client":{"client_id":"a","client_id":"b"}}})", "null", ""}) {
    EXPECT_FALSE(parse_sign_in_store(broken)) << broken;
  }
  // What the store holds is never shown, also when it is in the wrong place.
  auto misplaced = parse_sign_in_store(R"({"k":{"tokens":"at-secret"}})");
  ASSERT_FALSE(misplaced);
  EXPECT_EQ(misplaced.error().full().find("at-secret"), std::string::npos) << misplaced.error().full();
  EXPECT_EQ(misplaced.error().full(), "expected struct Tokens");
}

}  // namespace
}  // namespace velmoran::agent::mcp
