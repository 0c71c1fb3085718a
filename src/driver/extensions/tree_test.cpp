#include "driver/extensions/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.hpp"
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

// Every folder and file ends its owner's alone; a link anywhere stops the
// walk by its name before its target is touched.
TEST(HardenExtensionTree, MakesEveryObjectOwnerOnlyAndRefusesLinks) {
  velmoran::test_support::TempDir tmp;
  const auto root = tmp.path() / "version";
  std::filesystem::create_directories(root / "model" / "deep");
  ASSERT_TRUE(velmoran::fs::write_file_atomically(root / "model" / "deep" / "weights.bin", "w"));
  ASSERT_TRUE(velmoran::fs::write_file_atomically(root / "extension.json", "{}"));
  for (const auto& p : {root, root / "model", root / "model" / "deep"}) ::chmod(p.c_str(), 0755);
  ::chmod((root / "extension.json").c_str(), 0644);
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);
  ASSERT_TRUE(harden_extension_tree(dir.get()));
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  EXPECT_EQ(mode(root), 0700u);
  EXPECT_EQ(mode(root / "model" / "deep"), 0700u);
  EXPECT_EQ(mode(root / "extension.json"), 0600u);
  EXPECT_EQ(mode(root / "model" / "deep" / "weights.bin"), 0600u);

  const auto outside = tmp.path() / "outside";
  ASSERT_TRUE(velmoran::fs::write_file_atomically(outside, "keep"));
  ::chmod(outside.c_str(), 0644);
  std::filesystem::create_symlink(outside, root / "model" / "deep" / "link");
  auto refused = harden_extension_tree(dir.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refusing to harden extension directory containing reparse point link");
  EXPECT_EQ(mode(outside), 0644u);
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
