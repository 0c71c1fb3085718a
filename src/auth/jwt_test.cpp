/*
 * Checks how access tokens are parsed, refused and matched to keys. Tokens are signed by a shared
 * Signer and verified against a ForgeKeys whose fetcher and clock are lambdas of the test, so
 * outages, fetch counts and the passing of time are all set by hand. The tests go from the JSON
 * records, through the order in which a token's faults are reported and the limits on fetching, to
 * the choice of keys for the table.
 */
#include "auth/jwt.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "auth/jwt_test_support.hpp"
#include "base/threads.hpp"

namespace velmoran::auth {
namespace {

using testing::Signer;
using Kind = ForgeTokenError::Kind;

// A fixed present. The literal expiry 1900000000 used below lies 100 million seconds after it, so
// those tokens are refused, if at all, for something other than age.
constexpr std::int64_t kNow = 1'800'000'000;
const char* const kHeader = R"({"alg":"RS256","typ":"at+jwt","kid":"k1"})";

// Claims that match kExpected in every respect, expiring 600 seconds after kNow unless told
// otherwise. `extra` is added as raw JSON members, without a leading comma.
std::string claims(std::string_view extra = "", std::int64_t exp = kNow + 600) {
  std::string out = R"({"iss":"https://forge.example/","sub":"u1","aud":"wss://host.example/ws",)"
                    R"("client_id":"app","preferred_username":"ada","exp":)" +
                    std::to_string(exp);
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

// The issuer has no final slash while claims() writes one: the two must compare equal, and a case
// below does the same with two slashes.
const TokenExpectations kExpected{"https://forge.example", "wss://host.example/ws", "app", "u1"};

// The lambdas hold `this`, so the object must stay where it was made; the mutex inside ForgeKeys
// already rules out copying and moving. Tests change the fields between calls, and the next fetch
// or look at the clock sees the change.
struct FakeForge {
  std::string document;
  int fetches = 0;
  bool down = false;
  std::chrono::steady_clock::time_point now{};
  ForgeKeys keys{[this]() -> Result<std::string> {
                   // Counted before the outage check, so failed attempts count as fetches too.
                   ++fetches;
                   if (down) return fail("GET https://forge.example/api/oauth/jwks: connection refused");
                   return document;
                 },
                 [this] { return now; }};
};

std::string key_set(std::initializer_list<std::string> keys) {
  std::string out = R"({"keys":[)";
  // The text ends in '[' only before the first key, as each key object ends in a brace; later keys
  // get a comma.
  for (const auto& k : keys) out += (out.back() == '[' ? "" : ",") + k;
  return out + "]}";
}

TEST(ForgeRecords, ReadByTheForgeRecordRules) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  // The column is where the reader stood when it gave up: 25 is the last letter of null, 20 the
  // closing quote of the second "alg", 16 the closing brace, 17 the stray x. `typ` may be left out
  // but may not be null.
  const Case headers[] = {
      {R"({"alg":"RS256"})", ""},
      {R"({"alg":"RS256","typ":null})", "invalid type: null, expected a string at line 1 column 25"},
      {R"({"alg":"RS256","alg":"RS256"})", "duplicate field `alg` at line 1 column 20"},
      {R"({"typ":"at+jwt"})", "missing field `alg` at line 1 column 16"},
      {R"({"alg":"RS256"} x)", "trailing characters at line 1 column 17"},
  };
  for (const auto& c : headers) {
    auto got = read_record<Header>(c.text);
    EXPECT_EQ(got ? std::string() : got.error().message, c.error) << c.text;
  }
  // The audience may be a string or a list of strings. The expiry may be negative but must be
  // written as an integer: 1.7e9 is refused although its value is whole.
  const Case claim_cases[] = {
      {R"({"iss":"i","sub":"s","aud":"a","client_id":"c","exp":-1})", ""},
      {R"({"iss":"i","sub":"s","aud":["a"],"client_id":"c","exp":1})", ""},
      {R"({"iss":"i","sub":"s","aud":42,"client_id":"c","exp":1})",
       "data did not match any variant of untagged enum Audience"},
      {R"({"iss":"i","sub":"s","aud":"a","client_id":"c","exp":1.7e9})", "invalid type"},
  };
  for (const auto& c : claim_cases) {
    auto got = read_record<Claims>(c.text);
    const std::string outcome = got ? std::string() : got.error().message;
    // The expected text is only a prefix, and an empty prefix fits anything, so the second half
    // demands success exactly where no error is expected.
    EXPECT_TRUE(outcome.starts_with(c.error) && outcome.empty() == std::string_view(c.error).empty())
        << c.text << ": " << outcome;
  }
  // A key of another type still reads, as choosing the usable ones is left to build_key_table; an
  // element that is no key record at all fails the whole document.
  EXPECT_TRUE(read_record<Jwks>(R"({"keys":[{"kty":"EC","crv":"P-256","x":"a","y":"b"}]})"));
  EXPECT_FALSE(read_record<Jwks>(R"({"keys":[1]})"));
  // The array form may stop wherever every later member has a default or is optional.
  const Case keys[] = {
      {R"(["RSA"])", ""},
      {R"(["RSA","k","n","e"])", ""},
      {R"(["RSA","k","n","e",null])", ""},
      {R"([])", "invalid length 0, expected struct Jwk with 5 elements at line 1 column 2"},
  };
  for (const auto& c : keys) {
    auto got = read_record<Jwk>(c.text);
    EXPECT_EQ(got ? std::string() : got.error().message, c.error) << c.text;
  }
}

TEST(ForgeToken, RefusalsInTheirOrder) {
  auto& s = Signer::shared();
  FakeForge forge;
  forge.document = key_set({s.jwk("k1")});
  const std::string good = s.sign(kHeader, claims());
  std::string tampered = good;
  // The header is untouched, so its key is found and the refusal comes from the signature, before
  // the claims are looked at.
  tampered[tampered.rfind('.') - 3] ^= 1;  // a byte of the claims part
  // Puts a padding sign after the header part; the parts must be base64url without padding.
  const std::string padded = good.substr(0, good.find('.')) + "=" + good.substr(good.find('.'));
  struct Case {
    std::string token;
    std::optional<Kind> refusal;
    // No case sets this; age is varied through the expiry instead. An expiry of kNow - 30 passes
    // and kNow - 31 is refused, which makes the leeway 30 seconds. The two INT64 extremes would
    // catch a comparison that overflows.
    std::int64_t now = kNow;
  };
  // Several tokens have more than one fault, which fixes the order of the checks. The first
  // not_rs256 case also has a wrong type and no key id, yet the algorithm is reported. The
  // algorithm's case matters, while the type's does not, and it may begin with "application/". An
  // empty signature part is a bad signature, not a malformed token, and claims that do not parse
  // are reported only once their signature holds.
  const Case cases[] = {
      {good, std::nullopt},
      {"a.b", Kind::malformed},
      {good + ".x", Kind::malformed},
      {padded, Kind::malformed},
      {s.sign(R"({"alg":"rs256","typ":"jwt"})", claims()), Kind::not_rs256},
      {s.sign(R"({"alg":"none","typ":"at+jwt","kid":"k1"})", claims()), Kind::not_rs256},
      {s.sign(R"({"alg":"RS256","typ":"JWT","kid":"k1"})", claims()), Kind::not_access_token},
      {s.sign(R"({"alg":"RS256","kid":"k1"})", claims()), Kind::not_access_token},
      {s.sign(R"({"alg":"RS256","typ":"Application/AT+JWT","kid":"k1"})", claims()), std::nullopt},
      {s.sign(R"({"alg":"RS256","typ":"at+jwt","kid":"other"})", claims()), Kind::no_such_key},
      {tampered, Kind::bad_signature},
      {good.substr(0, good.rfind('.') + 1), Kind::bad_signature},
      {s.sign(kHeader, "[1,2"), Kind::malformed},
      {s.sign(kHeader, R"({"iss":"https://forge.example//","sub":"u1","aud":"wss://host.example/ws",)"
                       R"("client_id":"app","exp":1900000000})"),
       std::nullopt},
      {s.sign(kHeader, claims().replace(claims().find("forge.example"), 5, "other")), Kind::other_forge},
      {s.sign(kHeader, claims("", kNow - 30)), std::nullopt},
      {s.sign(kHeader, claims("", kNow - 31)), Kind::expired},
      {s.sign(kHeader, claims("", INT64_MIN)), Kind::expired},
      {s.sign(kHeader, claims("", INT64_MAX)), std::nullopt},
      {s.sign(kHeader, R"({"iss":"https://forge.example","sub":"u1","aud":["x","wss://host.example/ws"],)"
                       R"("client_id":"app","exp":1900000000})"),
       std::nullopt},
      {s.sign(kHeader, R"({"iss":"https://forge.example","sub":"u1","aud":[],"client_id":"app","exp":1900000000})"),
       Kind::other_server},
      {s.sign(kHeader, R"({"iss":"https://forge.example","sub":"u1","aud":"wss://host.example/ws","client_id":"App",)"
                       R"("exp":1900000000})"),
       Kind::other_app},
      {s.sign(kHeader, R"({"iss":"https://forge.example","sub":"u2","aud":"wss://host.example/ws","client_id":"app",)"
                       R"("exp":1900000000})"),
       Kind::other_account},
  };
  // All cases share one key set, fetched at the first good token. The forge's clock never moves,
  // so the unknown id "other" falls within 60 seconds of that fetch and is refused without
  // another. The `now` passed here serves expiry alone.
  for (const auto& c : cases) {
    auto got = verify_forge_token(forge.keys, c.token, kExpected, c.now);
    if (!c.refusal) {
      EXPECT_TRUE(got) << c.token << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.token;
      EXPECT_EQ(got.error().kind, *c.refusal) << c.token << ": " << got.error().text();
    }
  }
  // The same claims for u2 were refused above as another account's; with no account expected they
  // pass.
  auto any_account = kExpected;
  any_account.account.reset();
  EXPECT_TRUE(verify_forge_token(
      forge.keys,
      s.sign(kHeader, R"({"iss":"https://forge.example","sub":"u2","aud":"wss://host.example/ws","client_id":"app",)"
                      R"("exp":1900000000})"),
      any_account, kNow));
  EXPECT_EQ((ForgeTokenError{Kind::other_server, "wss://h/ws"}.text()),
            "forge token is for another server; this one is wss://h/ws");
  EXPECT_EQ((ForgeTokenError{Kind::no_keys, "GET x: refused"}.text()),
            "can't check forge tokens now: no forge keys (GET x: refused)");
  // The name is optional: cases above that leave it out verify as well.
  EXPECT_EQ(verify_forge_token(forge.keys, good, kExpected, kNow)->preferred_username, "ada");
}

TEST(ForgeToken, LooksLikeOneByItsTwoDotsAlone) {
  // Only the dots count. Empty parts and text that is not base64 still pass, so such a token goes
  // on to be refused as a forge token.
  const std::pair<std::string_view, bool> cases[] = {
      {"a.b.c", true}, {"..", true}, {"not base64!.{}.=", true},
      {"", false},     {"a.b", false}, {"a.b.c.d", false}, {"...", false},
  };
  for (const auto& [token, looks] : cases) EXPECT_EQ(looks_like_forge_token(token), looks) << token;
}

TEST(ForgeKeySet, FetchesOnlyForUnknownKeysAndNotTooOften) {
  auto& s = Signer::shared();
  FakeForge forge;
  forge.document = key_set({s.jwk("k1")});
  using std::chrono::seconds;
  // At 0 seconds the first lookup fetches the set, and the second is answered from the held keys.
  EXPECT_TRUE(forge.keys.find_key("k1"));
  EXPECT_TRUE(forge.keys.find_key("k1"));
  EXPECT_EQ(forge.fetches, 1);
  // At 30 seconds the good fetch is less than 60 seconds old, so the unknown id is refused without
  // asking the forge.
  forge.now += seconds(30);
  EXPECT_EQ(forge.keys.find_key("k2").error().kind, Kind::no_such_key);
  EXPECT_EQ(forge.fetches, 1);
  // At 61 seconds a fetch is allowed again. It fails, and the refusal becomes no_keys with the
  // reason, since whether k2 exists is now unknown.
  forge.now += seconds(31);
  forge.down = true;
  auto failed = forge.keys.find_key("k2");
  EXPECT_EQ(forge.fetches, 2);
  EXPECT_EQ(failed.error().text(),
            "can't check forge tokens now: no forge keys (GET https://forge.example/api/oauth/jwks: connection "
            "refused)");
  // A held key still serves while the forge is down.
  EXPECT_TRUE(forge.keys.find_key("k1"));
  // At 70 seconds, 9 after the failure, the remembered error is given again, even for a different
  // id, and nothing is fetched.
  forge.now += seconds(9);
  EXPECT_EQ(forge.keys.find_key("k3").error(), failed.error());
  EXPECT_EQ(forge.fetches, 2);
  // At 71 seconds, exactly 10 after the failure, the fetch is tried again: the limit itself is
  // already outside the pause.
  forge.now += seconds(1);
  forge.down = false;
  forge.document = key_set({s.jwk("k2")});
  EXPECT_TRUE(forge.keys.find_key("k2"));
  EXPECT_EQ(forge.fetches, 3);
  // The new table replaced the old one whole.
  EXPECT_EQ(forge.keys.find_key("k1").error().kind, Kind::no_such_key);
  EXPECT_EQ(forge.fetches, 3);

  FakeForge bad;
  // A document that arrives but does not parse is treated like a failed fetch, not like a set
  // without the key.
  bad.document = "{\"keys\":1}";
  EXPECT_EQ(bad.keys.find_key("k").error().kind, Kind::no_keys);
}

// A fetch that hangs holds up no other check: held keys are found, and an
// unknown one is refused at once rather than fetched again or queued.
TEST(ForgeKeySet, AHangingFetchHoldsUpNoOtherCheck) {
  auto& s = Signer::shared();
  // Guards the two flags and the count, which the fetcher touches on whichever thread looks up a
  // key. Waiting on the condition variable releases it, so the test can set `released` while the
  // fetch is parked.
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false, released = false;
  int fetches = 0;
  const std::string first = key_set({s.jwk("k1")});
  const std::string second = key_set({s.jwk("k1"), s.jwk("k2")});
  auto now = std::chrono::steady_clock::time_point{};
  ForgeKeys keys(
      [&]() -> Result<std::string> {
        std::unique_lock lock(mutex);
        // The first fetch returns at once, so that k1 is held; the second reports that it has
        // begun and then waits to be released.
        if (++fetches == 1) return first;
        asked = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return second;
      },
      [&] { return now; });
  ASSERT_TRUE(keys.find_key("k1"));
  // Just past the 60-second limit, so that k2 causes a fetch. It is set before the thread starts
  // because the clock lambda reads `now` without a lock.
  now += std::chrono::seconds(61);
  auto hanging = threads::start_joinable("hanging fetch", [&] { EXPECT_TRUE(keys.find_key("k2")); });
  ASSERT_TRUE(hanging) << hanging.error().message;
  {
    std::unique_lock lock(mutex);
    // Without this wait the lookup of k3 below could begin the fetch itself, and this thread would
    // then hang waiting for a release that only it can give.
    changed.wait(lock, [&] { return asked; });
  }
  // Both answer here, on this thread, while the fetch still hangs.
  EXPECT_TRUE(keys.find_key("k1"));
  EXPECT_EQ(keys.find_key("k3").error().text(),
            "can't check forge tokens now: no forge keys (the key set is being fetched: try again)");
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  // The thread uses this function's locals by reference, so it must end before they go out of
  // scope. Its own check that k2 is found finishes here too.
  hanging->join();
  // One fetch for k1 and one for k2: the lookup of k3 started none.
  EXPECT_EQ(fetches, 2);
}

TEST(ForgeKeySet, WhichKeysTheTableTakes) {
  auto& s = Signer::shared();
  const std::string n = s.n(), e = s.e();
  // The first three are left out: a wrong type, a use other than signing, and a modulus whose
  // padding does not decode. Of the two named "twice", the first has a modulus of four characters,
  // three bytes at most and far below 2048 bits; the later one replaces it. A key without an id
  // enters under the empty id, and a null use counts as none given.
  auto doc = read_record<Jwks>(key_set({
      R"({"kty":"EC","kid":"ec","crv":"P-256"})",
      R"({"kty":"RSA","kid":"enc","use":"enc","n":")" + n + R"(","e":")" + e + R"("})",
      R"({"kty":"RSA","kid":"padded","n":")" + n + R"(=","e":")" + e + R"("})",
      R"({"kty":"RSA","kid":"twice","n":"AQAB","e":"AQAB"})",
      R"({"kty":"RSA","kid":"twice","n":")" + n + R"(","e":")" + e + R"("})",
      R"({"kty":"RSA","n":")" + n + R"(","e":")" + e + R"(","use":null})",
      R"({"kty":"RSA","kid":"empty"})",
  }));
  ASSERT_TRUE(doc) << doc.error().message;
  auto table = build_key_table(*doc);
  std::vector<std::string> ids;
  for (const auto& [id, key] : table) ids.push_back(id);
  // The map is ordered, so the ids come out sorted with the empty one first, not in document
  // order.
  EXPECT_EQ(ids, (std::vector<std::string>{"", "empty", "twice"}));
  EXPECT_TRUE(table.at("twice").prepared);
  EXPECT_TRUE(table.at("").prepared);
  EXPECT_FALSE(table.at("empty").prepared);  // enters the table, fails every signature
  // 256 bytes is the length of a signature under a 2048-bit key, so the signature does not stand
  // out by its size; there is simply no prepared key to check it with.
  EXPECT_FALSE(verify_rs256(table.at("empty"), "m", std::string(256, 'x')));
}

}  // namespace
}  // namespace velmoran::auth
