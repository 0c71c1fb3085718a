#include "driver/extensions/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/fs.hpp"
#include "base/test_support.hpp"
#include "driver/extensions/extension_test_support.hpp"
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
  EXPECT_EQ(by_count.error().message, "extension tree ACLs did not converge after 3 hardening attempt(s)");
  EXPECT_EQ(verified, 3);
  auto by_time = converge_tree(dir.get(), changed, false, {.window = 0ms, .attempts = 3, .pause = 0ms});
  ASSERT_FALSE(by_time);
  EXPECT_EQ(by_time.error().message,
            "extension tree ACLs did not converge before the 0s retry window after 1 hardening attempt(s)");
}

// Only a grant that appeared after hardening (itself or as a cause) is
// hardened away and checked again; any other failure is returned at once,
// and so is the last one when the next pause would outlast the window.
TEST(ConvergeTree, RetriesOnlyAGrantThatAppearedAfterHardening) {
  velmoran::test_support::TempDir tmp;
  Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);
  const auto changed = []() -> velmoran::Result<void> { return velmoran::fail(std::string(kAclModifiedAfterHardening)); };
  const velmoran::Result<void> whole;
  struct Case {
    const char* name;
    std::function<velmoran::Result<void>(int call)> verify;
    ConvergeLimits limits;
    int verified;
    std::string error;  // the whole chain; empty for success
  };
  const Case cases[] = {
      {"changed once, then whole",
       [&](int call) { return call == 1 ? changed() : whole; },
       {.window = 90s, .attempts = 3, .pause = 0ms}, 2, ""},
      {"changed beneath another check's words",
       [&](int call) -> velmoran::Result<void> {
         if (call > 1) return whole;
         return std::unexpected(velmoran::Error(std::string(kAclModifiedAfterHardening)).context("check models"));
       },
       {.window = 90s, .attempts = 3, .pause = 0ms}, 2, ""},
      {"an unprotected list is not retried",
       [](int) -> velmoran::Result<void> { return velmoran::fail("extension ACL is not protected"); },
       {.window = 90s, .attempts = 3, .pause = 0ms}, 1, "extension ACL is not protected"},
      {"a pause past the window gives up at once",
       [&](int) { return changed(); },
       {.window = 1000ms, .attempts = 3, .pause = 2000ms}, 1,
       "extension tree ACLs did not converge before the 1s retry window after 1 hardening attempt(s): " +
           std::string(kAclModifiedAfterHardening)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto result = converge_tree(dir.get(), [&] { return c.verify(++calls); }, false, c.limits);
    EXPECT_EQ(calls, c.verified);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().full();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().full(), c.error);
    }
  }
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
  EXPECT_EQ(refused.error().message, "refusing to harden extension directory containing symbolic link link");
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

// A version folder with owner-only folders and files: each path of `files`
// made with its size (sparse), its folders on the way too.
struct VersionFolder {
  velmoran::test_support::TempDir tmp;
  Fd dir;
  explicit VersionFolder(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
    for (const auto& [path, size] : files) add(path, size);
    dir = Fd(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  void add(const std::string& path, std::uint64_t size) const {
    const auto full = tmp.path() / path;
    for (auto folder = full.parent_path(); folder != tmp.path(); folder = folder.parent_path()) {
      std::filesystem::create_directories(folder);
      ::chmod(folder.c_str(), 0700);
    }
    Fd file(::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(file.get(), 0) << path;
    ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(size)), 0) << path;
  }
};

std::string scan_failure(const VersionFolder& folder) {
  auto listed = list_installed_files(folder.dir.get());
  return listed ? "listed" : listed.error().full();
}

// Every regular file in byte order, empty folders adding nothing; a link is
// refused by its path without being followed; the size and count limits
// accept their bounds and refuse one more.
TEST(InstalledTree, ListsEveryFileWithinItsLimitsAndNoLink) {
  const std::uint64_t four_gib = 4294967296ull;
  VersionFolder version({{"extension.json", 2}, {".install.json", 2}, {"model/deep/w.bin", 5}, {"bin/worker", 1}});
  std::filesystem::create_directory(version.tmp.path() / "empty");
  ::chmod((version.tmp.path() / "empty").c_str(), 0700);
  auto listed = list_installed_files(version.dir.get());
  ASSERT_TRUE(listed) << listed.error().full();
  EXPECT_EQ(*listed, (std::set<std::string>{".install.json", "bin/worker", "extension.json", "model/deep/w.bin"}));

  velmoran::test_support::TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), version.tmp.path() / "model" / "deep" / "junction");
  EXPECT_EQ(scan_failure(version), "installed extension contains a symbolic link: model/deep/junction");

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::string failure;
  };
  const Case cases[] = {
      {"a file of exactly 4 GiB and two of them", {{"a", four_gib}, {"b/c", four_gib}}, "listed"},
      {"a file one byte over 4 GiB", {{"b/big", four_gib + 1}}, "installed file exceeds the supported file limit: b/big"},
      {"one byte over 8 GiB in all",
       {{"a", four_gib}, {"b/c", four_gib}, {"d", 1}},
       "installed extension exceeds the supported expanded size"},
  };
  for (const auto& c : cases) {
    VersionFolder folder(c.files);
    EXPECT_EQ(scan_failure(folder), c.failure) << c.name;
  }

  std::vector<std::pair<std::string, std::uint64_t>> many;
  for (int i = 0; i < 4098; ++i) many.emplace_back("f/" + std::to_string(i), 0);
  VersionFolder crowded(many);
  EXPECT_EQ(scan_failure(crowded), "listed");
  crowded.add("f/one-more", 0);
  EXPECT_EQ(scan_failure(crowded), "installed extension contains too many files");
}

// The inventory hashes what it is asked to, takes the declared digest of the
// rest with the size found on disk, and refuses a folder in a file's place.
TEST(InstalledTree, InventoryHashesOnlyWhatItIsAskedTo) {
  VersionFolder version({{"bin/worker", 3}, {"model.bin", 0}});
  const std::string declared(64, '0');
  const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::vector<ManifestFile> files{{"model.bin", declared}, {"bin/worker", declared}};
  auto unread = inventory_declared_files(version.dir.get(), files, {});
  ASSERT_TRUE(unread) << unread.error().full();
  ASSERT_EQ(unread->size(), 2u);
  EXPECT_EQ((*unread)[0].path, "model.bin");
  EXPECT_EQ((*unread)[0].sha256, declared);
  EXPECT_EQ((*unread)[1].sha256, declared);
  EXPECT_EQ((*unread)[1].size, 3u);
  auto hashed = inventory_declared_files(version.dir.get(), files, {"model.bin"});
  ASSERT_TRUE(hashed) << hashed.error().full();
  EXPECT_EQ((*hashed)[0].sha256, empty_digest);
  EXPECT_EQ((*hashed)[1].sha256, declared);
  auto installed = inventory_installed_files(version.dir.get(), {"model.bin"});
  ASSERT_TRUE(installed) << installed.error().full();
  EXPECT_EQ((*installed)[0].sha256, empty_digest);

  auto folder = inventory_installed_files(version.dir.get(), {"bin"});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().full(), "installed path is not a regular file: bin");
  auto declared_folder = inventory_declared_files(version.dir.get(), {{"bin", declared}}, {});
  ASSERT_FALSE(declared_folder);
  EXPECT_EQ(declared_folder.error().full(), "installed path is not a regular file: bin");
}

// Every file of a version is checked as it stands: a link by its kind, a
// grant beside the owner's as the finding a hardening retry may mend.
TEST(InstalledTree, OwnershipOfTheRecordedFiles) {
  VersionFolder version({{"extension.json", 2}, {".install.json", 2}, {"bin/worker", 1}});
  const std::vector<ManifestFile> files{{"bin/worker", std::string(64, '0')}};
  auto owned = check_installed_files_owned(version.dir.get(), files);
  ASSERT_TRUE(owned) << owned.error().full();

  const auto worker = version.tmp.path() / "bin" / "worker";
  ::chmod(worker.c_str(), 0640);
  auto shared = check_installed_files_owned(version.dir.get(), files);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message, "extension ACL for " + worker.string() +
                                        " grants access to untrusted principal the file's group in ACE 1: "
                                        "flags=0x00, mask=0x00000004, inherited=false");
  EXPECT_TRUE(acl_modified_after_hardening(shared.error()));

  std::filesystem::remove(worker);
  std::filesystem::create_symlink(version.tmp.path() / "extension.json", worker);
  auto linked = check_installed_files_owned(version.dir.get(), files);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().full(), "extension file is a symbolic link");
}

using VersionVerification = testing::ExtensionStore;

// An installed version holds exactly what its record says: a stray file or
// other manifest bytes are refused at once, a grant that slipped in is
// hardened away and the folder proved again.
TEST_F(VersionVerification, ProvesExactlyTheRecordedFiles) {
  ASSERT_EQ(testing::run_cli({"install", "perception", "--catalog", make("1.0.0", 1).string()}).status, 0);
  const auto version = root_ / "quv-perception/versions/1.0.0";
  Fd dir(::open(version.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);
  const std::string manifest = testing::read_all(version / "extension.json");
  const auto failure = [](const auto& result) { return result ? std::string("ok") : result.error().full(); };
  EXPECT_EQ(failure(verify_ownership_record(dir.get(), kPerception, manifest)), "ok");
  EXPECT_EQ(failure(verify_ownership_record(dir.get(), kPerception, manifest + " ")),
            "version directory already exists with a different manifest");

  const auto model = version / "models/detector.onnx";
  ::chmod(model.c_str(), 0640);
  auto shared = verify_ownership_record(dir.get(), kPerception);
  ASSERT_FALSE(shared);
  EXPECT_TRUE(acl_modified_after_hardening(shared.error())) << shared.error().full();
  EXPECT_EQ(failure(converge_version_acls(dir.get(), kPerception)), "ok");
  EXPECT_EQ(std::filesystem::status(model).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  ASSERT_TRUE(velmoran::fs::write_private_file(version / "models/extra.bin", "x"));
  EXPECT_EQ(failure(verify_ownership_record(dir.get(), kPerception)),
            "installed file set does not exactly match the ownership record");
  EXPECT_EQ(failure(converge_version_acls(dir.get(), kPerception)),
            "installed file set does not exactly match the ownership record");
}

}  // namespace
}  // namespace quv::extensions
