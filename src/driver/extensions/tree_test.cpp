#include "driver/extensions/tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/test_support.hpp"
#include "driver/extensions/owned.hpp"

namespace quv::extensions {
namespace {

using namespace std::chrono_literals;

// A tree whose permissions keep changing under the hardening gives up with
// the count of attempts, by its limit or by its time window.
TEST(ConvergeTree, GivesUpNamingItsHardeningAttempts) {
  velmoran::test_support::TempDir tmp;
  Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);
  int verified = 0;
  auto changed = [&]() -> velmoran::Result<void> {
    ++verified;
    return velmoran::fail(std::string(kAclModifiedAfterHardening));
  };
  auto by_count = converge_tree(dir.get(), changed, false, {.window = 90s, .attempts = 3, .pause = 0ms});
  ASSERT_FALSE(by_count);
  EXPECT_EQ(by_count.error().message, "extension tree Windows ACLs did not converge after 3 hardening attempt(s)");
  EXPECT_EQ(verified, 3);
  auto by_time = converge_tree(dir.get(), changed, false, {.window = 0ms, .attempts = 3, .pause = 0ms});
  ASSERT_FALSE(by_time);
  EXPECT_EQ(by_time.error().message,
            "extension tree Windows ACLs did not converge before the 0s retry window after 1 hardening attempt(s)");
}

// Hashing reads at most 4 GiB: an empty file has the digest of no bytes, a
// (sparse) file one byte over the bound is refused.
TEST(Sha256OwnedFile, HashesAtMostFourGibibytes) {
  velmoran::test_support::TempDir tmp;
  Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);
  ASSERT_TRUE(harden_extension_acl(dir.get()));
  ASSERT_TRUE(write_owned_file(dir.get(), "empty.bin", ""));
  auto empty = sha256_owned_file(dir.get(), "empty.bin");
  ASSERT_TRUE(empty) << empty.error().full();
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  ASSERT_TRUE(write_owned_file(dir.get(), "big.bin", ""));
  Fd big(::openat(dir.get(), "big.bin", O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::ftruncate(big.get(), 4294967297ll), 0);
  auto refused = sha256_owned_file(dir.get(), "big.bin");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "file big.bin exceeds the 4294967296 byte limit");
}

}  // namespace
}  // namespace quv::extensions
