/*
 * Runs the key table through its whole life on a real database file: adding, refusing, listing,
 * looking up, revoking and adding again. Each test gets a fresh folder and store from the fixture.
 */
#include "service/storage/api_keys.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace velmoran::service::storage {
namespace {

class ApiKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs side by side out of each other's folder; what an
    // earlier run left is cleared first.
    dir_ = std::filesystem::temp_directory_path() /
           ("api_keys_test_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    auto opened = open_store(dir_ / "service.db");
    ASSERT_TRUE(opened) << opened.error().full();
    store_.emplace(std::move(*opened));
  }
  void TearDown() override {
    // Closes the database before its files are deleted.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::optional<Store> store_;
};

TEST(HashApiKey, LowercaseHexSha256) {
  EXPECT_EQ(hash_api_key("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}

TEST_F(ApiKeysTest, AddListRevokeAndLookUp) {
  auto& s = *store_;
  auto none = list_api_keys(s);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(insert_api_key(s, "laptop", hash_api_key("k1"), 2000));
  // Added second but with the earlier time, so the list below can only come out right if it is
  // sorted by created_at.
  ASSERT_TRUE(insert_api_key(s, " desk", hash_api_key("k2"), 1000));  // stored as typed

  struct Refused {
    const char* name;
    std::string hash;
    const char* message;
  };
  // The second row has a free name but the hash of "laptop", and is refused with the same wording
  // as a taken name.
  const Refused refused[] = {
      {"laptop", hash_api_key("k3"), "a key named laptop exists; revoke it first"},
      {"other", hash_api_key("k1"), "a key named other exists; revoke it first"},  // the hash is taken
      {"   ", hash_api_key("k4"), "a key needs a name"},
      {"", hash_api_key("k5"), "a key needs a name"},
  };
  for (const auto& r : refused) {
    auto added = insert_api_key(s, r.name, r.hash, 3000);
    ASSERT_FALSE(added) << r.name;
    EXPECT_EQ(added.error().message, r.message);
  }

  auto rows = list_api_keys(s);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].name, " desk");
  EXPECT_EQ((*rows)[1].name, "laptop");
  EXPECT_EQ((*rows)[1].created_at, 2000);
  EXPECT_EQ(api_key_name(s, hash_api_key("k1")).value(), "laptop");  // the first key still works
  EXPECT_EQ(api_key_name(s, hash_api_key("nope")).value(), std::nullopt);

  // Names match exactly: "desk" does not remove " desk".
  EXPECT_EQ(delete_api_key(s, "desk"), 0);
  EXPECT_EQ(delete_api_key(s, "laptop"), 1);
  EXPECT_EQ(delete_api_key(s, "laptop"), 0);
  EXPECT_EQ(api_key_name(s, hash_api_key("k1")).value(), std::nullopt);
  // Revoking frees the name for a new key.
  EXPECT_TRUE(insert_api_key(s, "laptop", hash_api_key("k6"), 4000));
}

}  // namespace
}  // namespace velmoran::service::storage
