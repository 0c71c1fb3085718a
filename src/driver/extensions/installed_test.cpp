/*
 * Exercises pointer reading, activation recovery, install record checks and trust reconciliation
 * against real files in a temporary folder. Each test writes pointers or records, calls the
 * functions through an open directory descriptor, and compares the outcome as text, so the exact
 * refusal is pinned as well as the failure. The tables reuse one folder across their rows, which
 * means a row must replace or clear what the row before it left.
 */
#include "driver/extensions/installed.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/fs.hpp"
#include "base/test_support.hpp"
#include "driver/extensions/store.hpp"
#include "driver/extensions/trust.hpp"

namespace quv::extensions {
namespace {

namespace stdfs = std::filesystem;
namespace fs = velmoran::fs;

// Flattens a result to "ok" or its complete error text, context included, so one string column in
// a table can describe both success and failure.
std::string full(const auto& result) { return result ? std::string("ok") : result.error().full(); }

// GoogleTest builds a new fixture for each test, so files are shared between the rows of a table
// but not between tests. The temporary directory holds the extension folder and also acts as the
// store root in the trust test.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = tmp_.path() / "quv-perception";
    ASSERT_TRUE(fs::create_directories(folder_ / "versions" / "1.0.0", 0700));
  }
  // The descriptor refers to the directory, not to the files in it, so a test can open it once and
  // keep replacing files underneath.
  Fd open(const stdfs::path& path) const { return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
  void put(const stdfs::path& path, const std::string& bytes) const {
    // Removing a file that does not exist is no error for std::filesystem, so a first write and a
    // replacement take the same path.
    stdfs::remove(path);
    ASSERT_TRUE(fs::write_private_file(path, bytes));
  }
  bool has(std::string_view name) const { return stdfs::exists(folder_ / name); }

  velmoran::test_support::TempDir tmp_;
  stdfs::path folder_;
};

std::string pointer_text(std::string id, std::string version) { return write_pretty(ActivePointer{std::move(id), std::move(version)}); }

TEST_F(Installed, ActivationRecoversOnlyWhatAnInterruptionLeft) {
  // The three pointers carry different versions, so the surviving version tells which file won:
  // 1.0.0 is the live one, 0.9.0 the backup, 1.1.0 the candidate. No row expects 1.1.0, because
  // recovery never promotes a candidate.
  struct State {
    bool live, backup, candidate;
    const char* live_after;  // the version active.json names afterwards, "" for none
  } states[] = {
      {true, false, false, "1.0.0"}, {true, true, false, "1.0.0"}, {false, true, false, "0.9.0"},
      {true, false, true, "1.0.0"},  {false, false, true, ""},     {true, true, true, "1.0.0"},
      {false, false, false, ""},
  };
  for (const auto& s : states) {
    SCOPED_TRACE(::testing::Message() << s.live << s.backup << s.candidate);
    // Clears the previous row's outcome. The fourth row leaves an active pointer behind, for
    // example, and the fifth expects none.
    for (auto name : {kActivePointer, kActiveBackup, kActiveCandidate}) stdfs::remove(folder_ / name);
    if (s.live) put(folder_ / kActivePointer, pointer_text("quv-perception", "1.0.0"));
    if (s.backup) put(folder_ / kActiveBackup, pointer_text("quv-perception", "0.9.0"));
    if (s.candidate) put(folder_ / kActiveCandidate, pointer_text("quv-perception", "1.1.0"));
    auto dir = open(folder_);
    // No target check is passed, so the backup naming 0.9.0 can be restored although the fixture
    // creates a folder for 1.0.0 only.
    ASSERT_TRUE(recover_activation_in(dir.get(), "quv-perception"));
    EXPECT_FALSE(has(kActiveBackup) || has(kActiveCandidate));
    auto pointer = read_active_pointer_in(dir.get(), "quv-perception");
    ASSERT_TRUE(pointer) << pointer.error().full();
    // The outer result says whether reading worked and the inner optional whether a pointer
    // exists; an absent pointer is turned into the empty string the table uses.
    EXPECT_EQ(*pointer ? (*pointer)->version : "", s.live_after);
  }
  // A damaged backup is reported, and nothing is moved.
  stdfs::remove(folder_ / kActivePointer);
  // This backup parses well but names another extension. With no live pointer beside it, it would
  // be renamed into place if the check did not come first.
  put(folder_ / kActiveBackup, pointer_text("other", "1.0.0"));
  auto dir = open(folder_);
  EXPECT_EQ(full(recover_activation_in(dir.get(), "quv-perception")),
            "activation pointer for quv-perception names extension other");
  EXPECT_TRUE(has(kActiveBackup));
}

TEST_F(Installed, PointersNameTheirOwnExtensionCanonically) {
  struct Case {
    std::string bytes;
    std::string result;
  } cases[] = {
      {pointer_text("quv-perception", "1.0.0") + "\n", "ok"},
      {pointer_text("quv-perception", "1.0.0") + "{}", "parse active extension pointer: trailing characters at line 4 column 2"},
      {R"({"id":"quv-perception"})", "parse active extension pointer: missing field `version` at line 1 column 23"},
      {pointer_text("quv-vision", "1.0.0"), "active pointer for quv-perception names extension quv-vision"},
      {R"({"id":"quv-perception","version":"1.0.0","installed_at":1})",
       "parse active extension pointer: unknown field `installed_at`, expected `id` or `version` at line 1 column 55"},
      {pointer_text("quv-perception", "v1.0.0"),
       "active version is not valid semantic versioning: \"v1.0.0\" is not a semantic version (major.minor.patch)"},
      {pointer_text("quv-perception", "01.0.0"),
       "active version is not valid semantic versioning: \"01.0.0\" is not a semantic version (major.minor.patch)"},
  };
  auto dir = open(folder_);
  for (const auto& c : cases) {
    put(folder_ / kActivePointer, c.bytes);
    EXPECT_EQ(full(read_active_pointer_in(dir.get(), "quv-perception")), c.result) << c.bytes;
  }
  // Passing a file name turns "active" into "activation" in the refusal; the id check itself is
  // the same.
  EXPECT_EQ(full(check_active_pointer(pointer_text("x", "1.0.0"), kActiveBackup, "quv-perception")),
            "activation pointer for quv-perception names extension x");
}

TEST_F(Installed, RecordsProveOwnershipAndTheirTrust) {
  const auto version = folder_ / "versions" / "1.0.0";
  // The record check hashes these bytes without parsing them, so the manifest needs no further
  // fields here.
  const std::string manifest = "{\"id\":\"quv-perception\"}";
  put(version / kManifestFile, manifest);
  const PublisherTrust snapshot{1, "quv", 1, 4, {"quv-a", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", 1, 2}, std::nullopt};
  // Returns a fresh valid record each time, so a case that alters one field can fail for that
  // field alone. Its catalog version 4 agrees with the snapshot.
  const auto verified = [&] {
    return InstallRecord{1, "quv-perception", "1.0.0", sha256_hex(manifest), TrustLabel::publisher_verified, "quv",
                         "quv-a", std::string(64, 'a'), 4, snapshot};
  };
  const auto developer = [&] {
    return InstallRecord{1, "quv-perception", "1.0.0", sha256_hex(manifest), TrustLabel::developer_unsigned_local,
                         std::nullopt, std::nullopt, std::string(64, 'a'), std::nullopt, std::nullopt};
  };
  // Ownership is checked before trust, so the cases fall into groups by message. The digest cases
  // sit on both sides of the valid form: 63 and 65 characters, and 64 in upper case. In the last
  // case the record says catalog 5 and the snapshot 4, which is refused while reading, before any
  // reconciliation.
  struct Case {
    const char* name;
    std::function<InstallRecord()> record;
    std::string result;
  } cases[] = {
      {"verified", verified, "ok"},
      {"developer", developer, "ok"},
      {"schema 2", [&] { auto r = verified(); r.schema_version = 2; return r; },
       "install record does not verify extension ownership"},
      {"id by case", [&] { auto r = verified(); r.id = "Quv-Perception"; return r; },
       "install record does not verify extension ownership"},
      {"upper-case archive", [&] { auto r = verified(); r.archive_sha256 = std::string(64, 'A'); return r; },
       "install record does not verify extension ownership"},
      {"short archive digest", [&] { auto r = verified(); r.archive_sha256 = std::string(63, 'a'); return r; },
       "install record does not verify extension ownership"},
      {"long archive digest", [&] { auto r = verified(); r.archive_sha256 = std::string(65, 'a'); return r; },
       "install record does not verify extension ownership"},
      {"other manifest", [&] { auto r = verified(); r.manifest_sha256 = sha256_hex(manifest + " "); return r; },
       "install record does not verify extension ownership"},
      {"developer with a catalog", [&] { auto r = developer(); r.catalog_version = 0; return r; },
       "developer install record cannot claim a verified publisher"},
      {"empty key id", [&] { auto r = verified(); r.key_id = ""; return r; },
       "verified install record has an untrusted publisher identity"},
      {"another publisher", [&] { auto r = verified(); r.publisher_id = "Quv"; return r; },
       "verified install record has an untrusted publisher identity"},
      {"no version", [&] { auto r = verified(); r.catalog_version.reset(); return r; },
       "verified install record has no catalog anti-rollback version"},
      {"no snapshot", [&] { auto r = verified(); r.publisher_trust.reset(); return r; },
       "verified install record has no publisher trust snapshot"},
      {"snapshot of another version", [&] { auto r = verified(); r.catalog_version = 5; return r; },
       "verified install record publisher trust does not match its catalog"},
  };
  auto dir = open(version);
  for (const auto& c : cases) {
    put(version / kInstallRecordFile, write_pretty(c.record()));
    EXPECT_EQ(full(read_install_record(dir.get(), "quv-perception", "1.0.0")), c.result) << c.name;
  }
  // Replacing zero characters at position 1 inserts the text just after the opening brace, leaving
  // the rest of the record valid.
  put(version / kInstallRecordFile, write_pretty(developer()).replace(1, 0, "\"comment\":1,"));
  EXPECT_TRUE(full(read_install_record(dir.get(), "quv-perception", "1.0.0")).starts_with("unknown field `comment`"));
  // The repeated id has the same value as the first, and the record is refused all the same.
  put(version / kInstallRecordFile, write_pretty(developer()).replace(1, 0, "\"id\":\"quv-perception\","));
  EXPECT_TRUE(full(check_install_record(dir.get(), "quv-perception", "1.0.0")).starts_with("duplicate field `id`"));
  // A developer record may leave the publisher keys out rather than null.
  put(version / kInstallRecordFile,
      "{\"schema_version\":1,\"id\":\"quv-perception\",\"version\":\"1.0.0\",\"manifest_sha256\":\"" +
          sha256_hex(manifest) + "\",\"trust\":\"developer-unsigned-local\",\"archive_sha256\":\"" +
          std::string(64, 'a') + "\"}");
  EXPECT_EQ(full(check_install_record(dir.get(), "quv-perception", "1.0.0")), "ok");

  // The store's trust follows a newer snapshot and refuses a conflicting one.
  put(version / kInstallRecordFile, write_pretty(verified()));
  auto root = open(tmp_.path());
  // This test has stored no trust yet, so the snapshot counts as newer and is written out.
  ASSERT_TRUE(reconcile_publisher_trust(root.get(), dir.get(), "quv-perception", "1.0.0"));
  EXPECT_EQ(read_publisher_trust(root.get())->highest_catalog_version, 4u);
  // Keeps catalog version 4 but changes the generation. Neither side is newer, so the comparison
  // falls through to equality and fails.
  auto other = snapshot;
  other.generation = 2;
  ASSERT_TRUE(write_publisher_trust(root.get(), other));
  EXPECT_EQ(full(reconcile_publisher_trust(root.get(), dir.get(), "quv-perception", "1.0.0")),
            "installed publisher trust conflicts with durable trust state");
}

}  // namespace
}  // namespace quv::extensions
