/*
 * Checks archive reading from three sides: refusal of malformed input through the command line,
 * the state of staged files after a direct read, and the comparison with the catalog on altered
 * copies of a good result. The hostile cases go through the full install command so that exit
 * status, message and an untouched store are seen together. Digests are confirmed with the
 * separate `sha256sum` tool rather than with the code under test.
 */
#include "driver/extensions/archive.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "driver/extensions/extension_test_support.hpp"
#include "base/test_paths.hpp"

namespace quv::extensions {
namespace {

namespace stdfs = std::filesystem;
using testing::run_cli;

using Archives = testing::ExtensionStore;

TEST_F(Archives, HostileOnesAreRefusedBeforeTheStoreChanges) {
  // Most inputs come from the script; the FIFO, the link and the oversized file are made here,
  // since what matters is the file itself and not its contents.
  const auto dir = work_ / "hostile";
  testing::run("python3 " + ::velmoran::test_support::source_dir() + "/src/driver/extensions/hostile_archives.py " + dir.string());
  ::mkfifo((dir / "fifo-archive").c_str(), 0600);
  // Its target is one of the table's other inputs, so the error shows that the link itself is
  // refused before the file behind it is opened.
  stdfs::create_symlink(dir / "symlink.tar.gz", dir / "link-archive");
  // Only its length is looked at: a sparse file one byte over the limit.
  std::ofstream(dir / "over-input-limit").close();
  // 536870913 is 536870912 + 1. The size check comes before any reading, so the content need not
  // be gzip.
  stdfs::resize_file(dir / "over-input-limit", 536870913);
  // Limits are tried from both sides where it can be done cheaply. An entry declaring 4294967296
  // bytes passes the header check and fails only on its body of 2 bytes, while the one over the
  // limit is refused by its header. In the same way 4096 files get as far as the manifest parser
  // and a larger number does not.
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {"sparse.tar.gz", "archive entry holes.bin is not a regular file"},
      {"pax-sparse.tar.gz", "archive entry holes.bin is not a regular file"},
      {"pax-global.tar.gz", "archive contains unsafe path ././@PaxHeader"},
      {"contiguous.tar.gz", "archive entry bin/worker is not a regular file"},
      {"duplicate.tar.gz", "archive contains duplicate entry a/b"},
      {"long-path.tar.gz", "archive path exceeds the 512 byte limit"},
      {"symlink.tar.gz", "archive entry link is not a regular file"},
      {"hardlink.tar.gz", "archive entry link is not a regular file"},
      {"fifo.tar.gz", "archive entry pipe is not a regular file"},
      {"dot-root.tar.gz", "archive contains unsafe path ./extension.json"},
      {"nested-manifest.tar.gz", "archive does not contain extension.json at its root"},
      {"too-many.tar.gz", "archive contains more than 4096 files"},
      {"short.tar.gz", "stage archive entry bin/worker: archive entry declared 100 bytes but contained 10"},
      {"most-files.tar.gz", "parse extension.json: missing field `schema_version`"},
      {"file-limit.tar.gz", "stage archive entry bin/worker: archive entry declared 4294967296 bytes but contained 2"},
      {"over-file-limit.tar.gz", "archive entry bin/worker exceeds the 4294967296 byte file limit"},
      {"manifest-limit.tar.gz",
       "stage archive entry extension.json: archive entry declared 1048576 bytes but contained 2"},
      {"over-manifest-limit.tar.gz", "extension.json exceeds the 1048576 byte in-memory limit"},
      {"over-input-limit", "archive exceeds the 536870912 byte input limit"},
      {"two-members.tar.gz", "read extension archive: the gzip data holds more than one member"},
      {"fifo-archive", "archive is not a regular local file: " + (dir / "fifo-archive").string()},
      {"link-archive", "archive is a symbolic link: " + (dir / "link-archive").string()},
      {"missing.tar.gz", "open " + (dir / "missing.tar.gz").string() + " without following links: No such file or directory"},
  };
  // Taken once and compared after the last case, so a change made by any of the refused installs
  // would show.
  const std::string before = store_fingerprint();
  for (const auto& c : cases) {
    auto run = run_cli({"install", "perception", "--archive", (dir / c.file).string(), "--allow-unsigned-local"});
    EXPECT_EQ(run.status, 1) << c.file;
    // The whole of stderr is compared: one line with the command's prefix, and nothing more.
    EXPECT_EQ(run.err, "quv-driver extension: " + c.error + "\n") << c.file;
  }
  EXPECT_EQ(store_fingerprint(), before);
  // Every inspection folder went with its failure.
  for (const auto& entry : stdfs::directory_iterator(tmp_.path())) {
    // Searches by the prefix that `inspect_extension_archive` gives its folder, as the process id
    // and counter after it are not known here.
    EXPECT_FALSE(entry.path().filename().string().starts_with("quv-extension-inspect")) << entry.path();
  }
}

TEST_F(Archives, StagedFilesAreOwnerOnlyAndMatchTheirDigests) {
  const auto catalog = make("1.0.0", 1);
  auto staging = tmp_.path() / "staging";
  stdfs::create_directory(staging);
  ::chmod(staging.c_str(), 0700);
  // The reader takes a folder's descriptor and not its path, and leaves the folder in place, so
  // the staged files can be looked at below.
  Fd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The archive holds the folders before their files; none of them is
  // staged but as a parent.
  auto read = read_extension_archive(catalog.parent_path() / "quv-perception.tar.gz", kPerception, dir.get());
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(read->manifest.version, "1.0.0");
  // `sha256sum` prints the 64 hex digits first and the file name after them, hence the cut.
  EXPECT_EQ(read->archive_sha256,
            testing::run("sha256sum " + (catalog.parent_path() / "quv-perception.tar.gz").string()).substr(0, 64));
  for (const auto& file : read->manifest.files) {
    const auto path = staging / file.path;
    // 0700 for files the manifest marks executable, 0600 for the rest.
    EXPECT_EQ(stdfs::status(path).permissions(),
              file.executable ? stdfs::perms::owner_all : stdfs::perms::owner_read | stdfs::perms::owner_write)
        << file.path;
    EXPECT_EQ(testing::run("sha256sum " + path.string()).substr(0, 64), file.sha256);
  }
  // This folder was made by the staging code as a parent, not from the archive's own folder entry,
  // and is private as well.
  EXPECT_EQ(stdfs::status(staging / "models").permissions(), stdfs::perms::owner_all);
  // Counts what lies on disk, `extension.json` included, because `expanded_size` adds every staged
  // entry and not only the files the manifest lists.
  std::uint64_t expanded = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(staging)) {
    if (entry.is_regular_file()) expanded += entry.file_size();
  }
  EXPECT_EQ(read->expanded_size, expanded);
}

TEST_F(Archives, InspectionChecksTheCatalogStatements) {
  const auto catalog = make("1.0.0", 1);
  auto decision = load_signed_catalog({.catalog = catalog}, root_);
  ASSERT_TRUE(decision) << decision.error().full();
  auto inspection = inspect_extension_archive(*decision);
  ASSERT_TRUE(inspection) << inspection.error().full();
  // Altering the payload breaks its signature, but `check_catalog_match` does not look at
  // signatures: they were verified when the decision was loaded. So the change reaches the
  // comparison of statements.
  auto changed = *decision;
  changed.verified->catalog.payload.provenance = "elsewhere";
  EXPECT_EQ(check_catalog_match(*inspection, changed).error().full(),
            "manifest identity or provenance does not exactly match signed catalog");
  changed = *decision;
  // Expiry is set to the current second, the first moment that counts as expired.
  changed.verified->catalog.payload.expires_unix = static_cast<std::uint64_t>(::time(nullptr));
  EXPECT_EQ(check_catalog_match(*inspection, changed).error().full(), "signed extension catalog has expired");
  auto bare = *inspection;
  // Only the parsed manifest changes. Its raw bytes, and so their digest, still match the catalog,
  // which lets the check get as far as the notice files.
  bare.manifest.models.clear();
  EXPECT_EQ(check_catalog_match(bare, *decision).error().full(),
            "verified perception extensions require digest-bound notice, corresponding-source, and model-license files");
  // The same incomplete manifest passes without a verified catalog, as developer mode returns
  // before any comparison.
  EXPECT_TRUE(check_catalog_match(bare, InstallDecision{decision->archive, true, std::nullopt}));
}

}  // namespace
}  // namespace quv::extensions
