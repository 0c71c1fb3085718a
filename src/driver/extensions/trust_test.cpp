#include "driver/extensions/trust.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quv::extensions
