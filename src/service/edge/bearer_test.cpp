#include "service/edge/bearer.hpp"

#include <gtest/gtest.h>

#include "service/storage/api_keys.hpp"

namespace velmoran::service::edge {
namespace {

class Keys : public KeyStore {
 public:
  bool broken = false;
  Result<std::optional<std::string>> find_api_key(std::string_view hash) override {
    if (broken) return fail("database is locked");
    if (hash == storage::hash_api_key("vk_good")) return "laptop";
    if (hash == storage::hash_api_key("vk_")) return "bare";
    return std::nullopt;
  }
};

TEST(Bearer, AuthorizationHeaderTable) {
  struct Case {
    std::optional<std::string> header;
    std::string outcome;  // "key <name>" or the refusal
  };
  const Case cases[] = {
      {std::nullopt, "no bearer token"},
      {"", "bad authorization header"},
      {"Bearer", "bad authorization header"},
      {"Bearer    ", "bad authorization header"},
      {"Bearer\tvk_good", "bad authorization header"},
      {"Bearer vk_good\x01", "bad authorization header"},
      {"Bearer vk_g\xc3\xa9", "bad authorization header"},
      {"Basic dXNlcjpwdw==", "not a bearer token"},
      {"Bearers vk_good", "not a bearer token"},
      {"Bearer vk_good", "key laptop"},
      {"bearer vk_good", "key laptop"},
      {"BeArEr vk_good", "key laptop"},
      {"  Bearer  vk_good \t", "key laptop"},
      {"Bearer vk_", "key bare"},
      {"Bearer vk_other", "unknown key"},
      {"Bearer vk_good.x.y", "unknown key"},
      {"Bearer nope", "unknown token"},
      {"Bearer a.b", "unknown token"},
      {"Bearer a.b.c", "this host takes API keys only: this service has no [public] url in service.toml"},
  };
  Keys keys;
  const Authorizer no_audience;
  for (const auto& c : cases) {
    auto got = authorize_bearer(no_audience, keys, c.header);
    EXPECT_EQ(got ? got->display() : got.error(), c.outcome) << c.header.value_or("<none>");
  }
}

TEST(Bearer, ForgeTokensNeedTheHostsForgeSignIn) {
  Keys keys;
  const Authorizer with_audience{std::string("https://host.example")};
  auto got = authorize_bearer(with_audience, keys, "Bearer a.b.c");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "this host isn't signed in to the forge, so it takes API keys only");
}

TEST(Bearer, StorageFailureIsRefusedWithoutItsText) {
  Keys keys;
  keys.broken = true;
  auto got = authorize_bearer(Authorizer{}, keys, "Bearer vk_good");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "key lookup failed");
}

TEST(Bearer, PrincipalDisplayTexts) {
  EXPECT_EQ(Principal(KeyPrincipal{"ci"}).display(), "key ci");
  EXPECT_EQ(Principal(ForgeAccountPrincipal{"ada"}).display(), "forge account ada");
}

}  // namespace
}  // namespace velmoran::service::edge
