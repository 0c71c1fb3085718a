#include "agent/mcp/sign_in_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/mcp/mcp_test_support.hpp"
#include "base/test_support.hpp"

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


// What an update reads comes back in the writer's own form: skipped
// members gone, nulls absent, a missing list empty, an empty record "{}".
TEST(SignInStore, AnUpdateWritesBackWhatItReadInItsOwnForm) {
  test_support::TempDir dir;
  const auto path = dir.path() / "mcp-auth.json";
  std::ofstream(path) << R"({"b":{"x":1,"tokens":null},"a":{"client":{"client_id":"c","client_secret":null}}})";
  ASSERT_TRUE(update_credentials(path, "c", [](StoredSignIn& r) { r.resource = "r"; }));
  EXPECT_EQ(testing::read_file(path),
            "{\n  \"a\": {\n    \"client\": {\n      \"client_id\": \"c\",\n      \"redirect_uris\": []\n    }\n  },\n"
            "  \"b\": {},\n  \"c\": {\n    \"resource\": \"r\"\n  }\n}");
}

// Forgetting on a host without the file leaves an empty store; a file that
// does not read is never written over, so its sign-ins survive a fix by hand.
TEST(SignInStore, AnUpdateCreatesTheStoreButNeverReplacesAnUnreadableOne) {
  test_support::TempDir dir;
  const auto path = dir.path() / "data" / "mcp-auth.json";
  EXPECT_EQ(forget_credentials(path, "mcp__a|http://a/"), false);
  EXPECT_EQ(testing::read_file(path), "{}");

  const std::string broken = R"({"mcp__a|http://a/":{"tokens":{"scope":"s"}}})";
  std::ofstream(path, std::ios::trunc) << broken;
  auto refused = save_registration(path, "mcp__b|http://b/", Registered{"c", std::nullopt, {}, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().full().starts_with(path.string() + ": missing field `access_token`"))
      << refused.error().full();
  EXPECT_TRUE(refused.error().full().ends_with(": fix the file or remove it (its servers then sign in again)"))
      << refused.error().full();
  EXPECT_EQ(testing::read_file(path), broken);
  EXPECT_TRUE(read_json_file(path).empty());
}

// A refresh writes only over the tokens it started from; what came between
// stays, and the file is rewritten all the same.
TEST(SignInStore, RefreshWritesLandOnlyOverTheTokensTheyStartedFrom) {
  test_support::TempDir dir;
  const auto path = dir.path() / "mcp-auth.json";
  const std::string key = "mcp__a|http://a/";
  const Registered client{"c", std::nullopt, {}, std::nullopt};
  const AuthServer server{"http://a", "http://a/authorize", "http://a/token", std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  const Tokens t1{"t1", "r1", std::nullopt, 5}, t2{"t2", "r2", std::nullopt, 9};
  const auto signed_in = [&](const Tokens& tokens) {
    ASSERT_TRUE(update_credentials(path, key, [&](StoredSignIn& r) { r = {client, tokens, server, "http://a/mcp"}; }));
    // A capital sorts before any small letter.
    ASSERT_TRUE(update_credentials(path, "mcp__B|http://b/", [](StoredSignIn& r) { r.resource = "http://b/"; }));
  };
  const auto record = [&] { return read_json_file(path)[key]; };

  signed_in(t1);
  EXPECT_EQ(replace_tokens(path, key, t1, t2), true);
  EXPECT_EQ(record(), (StoredSignIn{client, t2, server, "http://a/mcp"}));
  const std::string after = testing::read_file(path);
  EXPECT_LT(after.find("mcp__B"), after.find("mcp__a")) << after;
  EXPECT_EQ(replace_tokens(path, key, t1, Tokens{"t3"}), false);
  EXPECT_EQ(drop_refused_tokens(path, key, t1, "invalid_client"), false);
  EXPECT_EQ(testing::read_file(path), after);

  struct Case {
    std::string code;
    std::optional<StoredSignIn> left;
  };
  for (const auto& c : std::vector<Case>{{"invalid_grant", StoredSignIn{client, {}, server, "http://a/mcp"}},
                                         {"invalid_client", std::nullopt},
                                         {"unauthorized_client", std::nullopt}}) {
    signed_in(t2);
    EXPECT_EQ(drop_refused_tokens(path, key, t2, c.code), true) << c.code;
    const SignInMap records = read_json_file(path);
    const auto it = records.find(key);
    EXPECT_EQ(it == records.end() ? std::nullopt : std::optional(it->second), c.left) << c.code;
    EXPECT_TRUE(records.contains("mcp__B|http://b/")) << c.code;
  }

  // A store that reads as none but cannot be written (its folder is a
  // dangling link): the client's plain-message error.
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "link");
  const auto blocked = dir.path() / "link" / "mcp-auth.json";
  auto refused = replace_tokens(blocked, key, t1, t2);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<McpError::Other>());
  EXPECT_TRUE(mcp_error_text(refused.error()).starts_with("write " + blocked.string() + ": "))
      << mcp_error_text(refused.error());
}

}  // namespace
}  // namespace velmoran::agent::mcp
