#include "driver/extensions/trust.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "driver/extensions/store.hpp"

namespace quv::extensions {
namespace {

// Ids, windows and key bytes, in the order they are judged.
TEST(PublisherKeys, AreJudgedByIdWindowAndKeyBytes) {
  const std::string zeros32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const std::string id128 = std::string(60, 'a') + std::string(60, '9') + "-._-._-.";
  struct Case {
    PublisherKey key;
    std::string error;  // empty: valid
  };
  for (const auto& c : std::vector<Case>{
           {{id128, zeros32, 1, 2}, ""},
           {{id128 + "a", zeros32, 1, 2}, "publisher key metadata is invalid"},
           {{"quv/a", zeros32, 1, 2}, "publisher key metadata is invalid"},
           {{"", zeros32, 1, 2}, "publisher key metadata is invalid"},
           {{"quv-a", zeros32, 2, 2}, "publisher key metadata is invalid"},
           {{"quv-a", "not base64!", 1, 2}, "publisher key is not valid base64: invalid length"},
           {{"quv-a", "AAAA!AAA", 1, 2}, "publisher key is not valid base64: invalid character at 4"},
           {{"quv-a", "AB==", 1, 2}, "publisher key is not valid base64: non-canonical padding"},
           {{"quv-a", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 1, 2}, "publisher Ed25519 key must be 32 bytes"},
       }) {
    auto valid = validate_publisher_key(c.key);
    EXPECT_EQ(valid ? std::string() : valid.error().full(), c.error) << c.key.key_id << " " << c.key.public_key_base64;
  }
}

// A record is judged as a whole, then its current key, then the successor
// it announced, which must start strictly inside the current key's window.
TEST(PublisherTrustState, IsJudgedByItsHeaderKeysAndRotation) {
  const std::string zeros32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const auto with = [&](const std::function<void(PublisherTrust&)>& change) {
    PublisherTrust trust{1, std::string(trusted_publisher_id()), 3, 7, {"quv-a", zeros32, 100, 200}, std::nullopt};
    change(trust);
    return trust;
  };
  const auto pending = [&](std::string id, std::uint64_t from, std::uint64_t until = 300) {
    return [=](PublisherTrust& t) { t.pending_key = PublisherKey{id, zeros32, from, until}; };
  };
  const std::pair<PublisherTrust, std::string> cases[] = {
      {with([](PublisherTrust&) {}), ""},
      {with(pending("quv-b", 101)), ""},
      {with(pending("quv-b", 199)), ""},
      {with([](PublisherTrust& t) { t.schema_version = 2; }), "publisher trust state is invalid"},
      {with([](PublisherTrust& t) { t.publisher_id = "Quv"; }), "publisher trust state is invalid"},
      {with([](PublisherTrust& t) { t.generation = 0; }), "publisher trust state is invalid"},
      {with([](PublisherTrust& t) { t.current_key.valid_until_unix = 100; }), "publisher key metadata is invalid"},
      {with(pending("quv-b", 150, 150)), "publisher key metadata is invalid"},
      {with(pending("quv-a", 150)), "publisher trust rotation state is invalid"},
      {with(pending("quv-b", 100)), "publisher trust rotation state is invalid"},
      {with(pending("quv-b", 200)), "publisher trust rotation state is invalid"},
  };
  for (const auto& [trust, error] : cases) {
    auto valid = validate_publisher_trust(trust);
    EXPECT_EQ(valid ? std::string() : valid.error().full(), error)
        << trust.schema_version << " " << trust.publisher_id << " " << trust.generation
        << (trust.pending_key ? " pending " + trust.pending_key->key_id : "");
  }
  EXPECT_TRUE(validate_publisher_trust(initial_publisher_trust()));
}

}  // namespace
}  // namespace quv::extensions
