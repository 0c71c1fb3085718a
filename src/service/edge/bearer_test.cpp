/*
 * Checks which principal or refusal a header leads to, through authorize_bearer and a small
 * in-memory key store. One table covers header parsing and the choice between key and forge token,
 * another the forge checks with signed tokens under a changing sign-in. The rest covers a failing
 * store and the display texts. Both tables compare one string, the display text on success or the
 * error message on refusal, so each row also fixes the wording a client sees.
 */
#include "service/edge/bearer.hpp"

#include <gtest/gtest.h>

#include "auth/jwt_test_support.hpp"
#include "service/storage/api_keys.hpp"

namespace velmoran::service::edge {
namespace {

// Knows its keys by hash, made with the same function the check uses, so a lookup succeeds only if
// the token was cut out of the header exactly. Setting broken makes each lookup fail, which is
// different from finding no key.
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
  // Rows that differ by little mark the borders. Spaces after Bearer are trimmed away, leaving no
  // separator, while vk_ alone is a complete token that reaches the store. With two parts a.b is
  // unknown, but a.b.c passes as a forge token and gets as far as the missing audience.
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
  const ForgeCheckSettings no_audience;
  for (const auto& c : cases) {
    // The time of 0 plays no part: no row gets as far as an expiry check, since the missing
    // audience stops forge tokens first.
    auto got = authorize_bearer(no_audience, keys, c.header, 0);
    EXPECT_EQ(got ? got->display() : got.error().message, c.outcome) << c.header.value_or("<none>");
  }
}

TEST(Bearer, ForgeTokensAreCheckedAgainstTheHostsSignIn) {
  auto& signer = auth::testing::Signer::shared();
  int fetches = 0;
  // The settings read this variable by reference, so assigning it in the loop changes the sign-in
  // that the next check sees.
  forge::ForgeStatus sign_in;
  ForgeCheckSettings authorizer{std::string("wss://host.example/ws"), "https://forge.example", "app",
                                std::make_shared<auth::ForgeKeys>([&]() -> Result<std::string> {
                                  ++fetches;
                                  return R"({"keys":[)" + signer.jwk("k1") + "]}";
                                }),
                                [&] { return sign_in; }};
  const std::int64_t now = 1'800'000'000;
  // Issuer, audience and client match the settings above, so only the subject and the expiry can
  // make a signed token fail.
  auto token = [&](std::string_view sub, std::int64_t exp) {
    return "Bearer " + signer.sign(R"({"alg":"RS256","typ":"at+jwt","kid":"k1"})",
                                   R"({"iss":"https://forge.example","sub":")" + std::string(sub) +
                                       R"(","aud":"wss://host.example/ws","client_id":"app",)"
                                       R"("preferred_username":"ada","exp":)" +
                                       std::to_string(exp) + "}");
  };
  struct Case {
    forge::ForgeStatus::State state;
    std::string header;
    std::string outcome;
  };
  using State = forge::ForgeStatus::State;
  const std::string not_signed_in = "this host isn't signed in to the forge, so it takes API keys only";
  // The sign-in rows use a token that would otherwise pass, so the refusal can only come from the
  // host's state. The expired row lies 31 seconds back, one more than the grace of 30.
  const Case cases[] = {
      {State::not_signed_in, token("u1", now + 60), not_signed_in},
      {State::ended, token("u1", now + 60), not_signed_in},
      {State::signed_in, token("u1", now + 60), "forge account ada"},
      {State::signed_in, token("u2", now + 60),
       "forge token is another forge account's than the one this server is signed in with"},
      {State::signed_in, token("u1", now - 31), "forge token expired"},
      {State::signed_in, "Bearer x.y.z", "malformed forge token"},
  };
  Keys keys;
  for (const auto& c : cases) {
    sign_in = {c.state, {"u1", "ada", ""}};
    auto got = authorize_bearer(authorizer, keys, c.header, now);
    EXPECT_EQ(got ? got->display() : got.error().message, c.outcome) << c.header;
  }
  // Several rows verify a signature, yet the key set was fetched once: it is kept from one check
  // to the next.
  EXPECT_EQ(fetches, 1);
  auto admitted = authorize_bearer(authorizer, keys, token("u1", now + 60), now);
  ASSERT_TRUE(admitted);
  // The expiry of now + 60 and the grace of 30 seconds give now + 90.
  EXPECT_EQ(std::get<ForgeAccountPrincipal>(*admitted).closes_at, now + 90);
  // Adding the grace to the largest value would overflow, so the closing time stays at the expiry
  // itself.
  auto far = authorize_bearer(authorizer, keys, token("u1", INT64_MAX), now);
  EXPECT_EQ(std::get<ForgeAccountPrincipal>(*far).closes_at, INT64_MAX);
}

TEST(Bearer, StorageFailureIsRefusedWithoutItsText) {
  Keys keys;
  keys.broken = true;
  // The token is one the store would accept, so the refusal comes from the failure alone, and the
  // text about the locked database must not show.
  auto got = authorize_bearer(ForgeCheckSettings{}, keys, "Bearer vk_good", 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "key lookup failed");
}

// The key has no hash and the account no closing time here, as the display text uses only the
// name.
TEST(Bearer, PrincipalDisplayTexts) {
  EXPECT_EQ(Principal(KeyPrincipal{"ci"}).display(), "key ci");
  EXPECT_EQ(Principal(ForgeAccountPrincipal{"ada"}).display(), "forge account ada");
}

}  // namespace
}  // namespace velmoran::service::edge
