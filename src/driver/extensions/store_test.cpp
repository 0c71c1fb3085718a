/*
 * Runs the store's functions against real files in a temporary folder and checks both the answers
 * and what is left on disk. The fixture gives each of its tests a fresh private root, which is
 * mostly opened as a directory descriptor and handed to functions that work relative to it. Many
 * tests are tables whose rows share that one root, so a row first clears, or afterwards restores,
 * what it planted. Expected failures are mostly compared by their text, so a reworded error needs
 * its row changed too. Some tests also run the flock, chmod and setfacl programs.
 */
#include "driver/extensions/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "driver/extensions/catalog.hpp"
#include "driver/extensions/lock.hpp"
#include "driver/extensions/owned.hpp"
#include "driver/extensions/signing_test_support.hpp"
#include "driver/extensions/trust.hpp"

namespace quv::extensions {
namespace {

namespace stdfs = std::filesystem;
namespace fs = velmoran::fs;
using testing::run;

// The root lies two levels below the temporary folder, which leaves room beside it for files that
// the store must not touch, such as link targets.
class StoreOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "home" / "extensions";
    // A fatal failure in SetUp keeps the test body from running, so tests may rely on the root
    // being there.
    ASSERT_TRUE(fs::create_directories(root_, 0700));
  }
  // The caller has to keep the returned Fd in a variable for as long as it uses the number from
  // get(), because the descriptor closes with it.
  Fd open_root() const { return Fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
  void put(const stdfs::path& path, const std::string& bytes) const { ASSERT_TRUE(fs::write_private_file(path, bytes)); }
  // Looks at the entry itself, so a link whose target is gone still counts as present.
  bool exists(std::string_view name) const { return stdfs::exists(stdfs::symlink_status(root_ / name)); }

  // Only the generation differs between two of these records, so the number read back tells which
  // file it came from.
  static PublisherTrust trust_of(std::uint64_t generation) {
    return {1, "quv", generation, 0, {"k1", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", 1, 2}, std::nullopt};
  }

  velmoran::test_support::TempDir tmp_;
  stdfs::path root_;
};

// Folds a result into one string, so a table can hold "ok" and error texts in the same column.
std::string full(const auto& result) { return result ? std::string("ok") : result.error().full(); }

// Covers all eight combinations of live, backup and candidate file. The live file holds generation
// 3 and the backup 2, so a read must give 3 when the live file exists, else 2 from the backup,
// else the built-in 1.
TEST_F(StoreOnDisk, TrustFilesRecoverFromEveryInterruptedWrite) {
  struct State {
    bool live, backup, candidate;
    std::uint64_t read_before;  // the generation read before recovery (1: built in)
  } states[] = {
      {true, false, false, 3}, {true, false, true, 3}, {false, true, true, 2}, {true, true, false, 3},
      {false, false, true, 1}, {false, false, false, 1}, {false, true, false, 2}, {true, true, true, 3},
  };
  for (const auto& s : states) {
    SCOPED_TRACE(::testing::Message() << s.live << s.backup << s.candidate);
    // The rows share one root, and the previous row ended by writing a live file.
    for (auto name : {kTrustFile, kTrustBackup, kTrustCandidate}) stdfs::remove(root_ / name);
    if (s.live) put(root_ / kTrustFile, write_pretty(trust_of(3)));
    if (s.backup) put(root_ / kTrustBackup, write_pretty(trust_of(2)));
    // The candidate does not parse, so a read or a recovery that took it up would show as an error
    // or a wrong generation.
    if (s.candidate) put(root_ / kTrustCandidate, "{half written");
    auto root = open_root();
    auto before = read_publisher_trust(root.get());
    ASSERT_TRUE(before) << before.error().full();
    EXPECT_EQ(before->generation, s.read_before);
    ASSERT_TRUE(recover_publisher_trust(root.get()));
    // Recovery puts a lone backup in the live file's place, but makes no file when there was
    // neither: the row with only a candidate ends with no trust file.
    EXPECT_EQ(exists(kTrustFile), s.live || s.backup);
    EXPECT_FALSE(exists(kTrustBackup));
    EXPECT_FALSE(exists(kTrustCandidate));
    // Recovery may move files but must not change the answer, so the generation is the same as
    // before it.
    EXPECT_EQ(read_publisher_trust(root.get())->generation, s.read_before);
    // A write after any of them leaves the new state alone.
    ASSERT_TRUE(write_publisher_trust(root.get(), trust_of(7)));
    EXPECT_EQ(read_publisher_trust(root.get())->generation, 7u);
    EXPECT_FALSE(exists(kTrustBackup) || exists(kTrustCandidate));
    struct stat st {};
    ASSERT_EQ(::stat((root_ / kTrustFile).c_str(), &st), 0);
    // The mode is compared exactly, so a single extra bit for group or others fails the test.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  auto root = open_root();
  // Generation 0 parses but is refused as a value, while the empty object below already fails in
  // parsing. The two errors differ for that reason.
  put(root_ / kTrustFile, write_pretty(trust_of(0)));
  EXPECT_EQ(full(read_publisher_trust(root.get())), "publisher trust state is invalid");
  stdfs::remove(root_ / kTrustFile);
  put(root_ / kTrustFile, "{}");
  // Column 2 is the closing brace of "{}", where the parser learns that the field is absent.
  EXPECT_EQ(full(read_publisher_trust(root.get())), "parse publisher trust state: missing field `schema_version` at line 1 column 2");
}

// Unlike the trust file, a ledger has no fallback: a valid backup or candidate without a live file
// reads as no ledger.
TEST_F(StoreOnDisk, LedgerFilesReadOnlyTheValidLiveOne) {
  const std::string digest(64, 'a');
  const CatalogLedger good{1, 4, {{"quv-perception", "t", digest}}};
  auto root = open_root();
  struct State {
    bool live, backup, candidate;
  } states[] = {{true, false, false}, {true, true, true}, {false, true, false}, {false, false, true}};
  for (const auto& s : states) {
    for (auto name : {kLedgerFile, kLedgerBackup, kLedgerCandidate}) stdfs::remove(root_ / name);
    if (s.live) put(root_ / kLedgerFile, write_pretty(good));
    if (s.backup) put(root_ / kLedgerBackup, write_pretty(good));
    if (s.candidate) put(root_ / kLedgerCandidate, write_pretty(good));
    // All three files hold the same valid ledger, so only the place of the file can decide the
    // outcome.
    EXPECT_EQ(read_catalog_ledger(root.get()).has_value(), s.live);
    const CatalogLedger next{1, 5, {{"quv-perception", "t", std::string(64, 'b')}}};
    ASSERT_TRUE(write_catalog_ledger(root.get(), next));
    // The write has to succeed from each of the four starting states and clear the leftovers as
    // well.
    EXPECT_EQ(read_catalog_ledger(root.get()), next);
    EXPECT_FALSE(exists(kLedgerBackup) || exists(kLedgerCandidate));
  }
  // A live ledger that is not the owner's own file reads as none, and the
  // next write sets it aside: a link goes, never what it points at.
  const stdfs::path outside = tmp_.path() / "outside.json";
  put(outside, write_pretty(good));
  const auto link = [&] { stdfs::create_symlink(outside, root_ / kLedgerFile); };
  // The content stays valid and only the read bits for group and others are added, so a refusal
  // can come only from the permissions.
  const auto shared = [&] {
    put(root_ / kLedgerFile, write_pretty(good));
    stdfs::permissions(root_ / kLedgerFile, stdfs::perms::group_read | stdfs::perms::others_read,
                       stdfs::perm_options::add);
  };
  // The two lambdas have different types; std::function gives the list one element type.
  for (const auto& plant : {std::function<void()>(link), std::function<void()>(shared)}) {
    for (auto name : {kLedgerFile, kLedgerBackup, kLedgerCandidate}) stdfs::remove(root_ / name);
    plant();
    EXPECT_FALSE(read_catalog_ledger(root.get()));
    const CatalogLedger next{1, 6, {{"quv-perception", "t", std::string(64, 'c')}}};
    ASSERT_EQ(full(write_catalog_ledger(root.get(), next)), "ok");
    EXPECT_EQ(read_catalog_ledger(root.get()), next);
    EXPECT_FALSE(exists(kLedgerBackup) || exists(kLedgerCandidate));
  }
  // The linked file still has its first content, which shows that the write replaced the link and
  // did not write through it.
  EXPECT_EQ(velmoran::fs::read_file(outside)->value_or(""), write_pretty(good));
  // In order: entries not sorted, a repeated entry, an upper-case digest, a zero second number,
  // schema version 2, and a list of 65 entries.
  const CatalogLedger invalid[] = {
      {1, 4, {{"b", "t", digest}, {"a", "t", digest}}},
      {1, 4, {{"a", "t", digest}, {"a", "t", digest}}},
      {1, 4, {{"a", "t", std::string(64, 'A')}}},
      {1, 0, {}},
      {2, 4, {}},
      {1, 4, std::vector<AcceptedCatalog>(65, {"a", "t", digest})},
  };
  for (const auto& ledger : invalid) {
    stdfs::remove(root_ / kLedgerFile);
    put(root_ / kLedgerFile, write_pretty(ledger));
    EXPECT_FALSE(read_catalog_ledger(root.get()));
    // The writer applies the reader's rule, so it cannot leave behind a ledger that the next read
    // would refuse.
    EXPECT_EQ(full(write_catalog_ledger(root.get(), ledger)), "accepted catalog ledger is invalid");
  }
}

// Follows one ledger through its cases: a first entry, the same catalog again, a second target, a
// changed catalog at the same version, and a higher version.
TEST(Ledger, RecordsOneEntryPerExtensionAndTarget) {
  CatalogPayload payload;
  payload.extension_id = "quv-perception";
  payload.target = "t";
  payload.catalog_version = 5;
  auto first = record_accepted_catalog(std::nullopt, 4, payload);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->accepted.size(), 1u);
  auto again = record_accepted_catalog(*first, 5, payload);
  ASSERT_TRUE(again);
  // Accepting an identical catalog again changes nothing, so a repeated run is harmless to the
  // ledger.
  EXPECT_EQ(*again, *first);
  auto other = payload;
  other.target = "a";
  auto both = record_accepted_catalog(*first, 5, other);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->accepted.size(), 2u);
  // Entries are kept sorted: "a" was added after "t" but comes first.
  EXPECT_EQ(both->accepted[0].target, "a");
  auto changed = payload;
  changed.license = "other";
  // Only the license differs while the version is still 5. One version may stand for just one
  // content per extension and target, so this is a conflict and not an update.
  EXPECT_EQ(full(record_accepted_catalog(*first, 5, changed)),
            "signed catalog conflicts with the catalog already accepted at its version");
  changed.catalog_version = 6;
  auto newer = record_accepted_catalog(*both, 5, changed);
  ASSERT_TRUE(newer);
  // A higher version starts the list anew: the two entries held at version 5 give way to the
  // single one at version 6.
  EXPECT_EQ(newer->accepted.size(), 1u);
}

TEST_F(StoreOnDisk, LockIsTakenOnceAndRefusesLinks) {
  const auto store = tmp_.path() / "fresh" / "nested" / "extensions";
  {
    // The lease lives only in this block. It must be gone before the flock program below asks for
    // the same lock.
    auto lease = acquire_extension_acl_lease(store, "quv-perception");
    ASSERT_TRUE(lease) << lease.error().full();
    // Neither folder existed before, so the modes are those that the acquisition itself gave them.
    for (const auto& path : {store, store / ".locks"}) {
      EXPECT_EQ(stdfs::status(path).permissions(), stdfs::perms::owner_all) << path;
    }
    EXPECT_TRUE(stdfs::is_regular_file(store / ".locks" / "quv-perception.lock"));
    EXPECT_TRUE(stdfs::is_regular_file(extension_acl_lease_path(store, "quv-perception")));
  }
  // Another holder: the flock program.
  velmoran::proc::SpawnOptions options;
  options.pipe_output = true;
  auto holder = velmoran::proc::Child::spawn(
      {"flock", (store / ".locks" / "quv-perception.lock").string(), "-c", "echo held; exec sleep 60"}, options);
  ASSERT_TRUE(holder);
  auto out = holder->take_output();
  char buffer[8] = {};
  // Blocks until the holder prints, which it does only once it has the lock. Without this read the
  // attempt below could win the race and succeed.
  ASSERT_GT(::read(out.get(), buffer, sizeof buffer), 0);
  const auto started = std::chrono::steady_clock::now();
  auto busy = acquire_extension_acl_lease(store, "quv-perception");
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lock belongs to an open file that flock passes on to the command it runs, so the whole
  // process group has to end before the lock is free again.
  holder->kill_group();
  holder->wait();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "extension quv-perception is already being modified");
  // The refusal may come only after at least a second of trying, so a short overlap between two
  // commands does not fail at once.
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_TRUE(acquire_extension_acl_lease(store, "quv-perception"));

  struct Link {
    stdfs::path at;
    std::string error;
  } links[] = {
      {tmp_.path() / "linked" / "extensions", "extension directory is a symbolic link"},
      {store / ".locks", "extension directory is a symbolic link"},
      {store / ".locks" / "quv-perception.lock",
       "verify ACL for quv-perception.lock: extension file is a symbolic link"},
  };
  // Each row replaces one place on the way to the lock with a link to a real object of the same
  // kind, so the refusal is due to the link and not to a missing or wrong target.
  for (const auto& l : links) {
    const auto target = tmp_.path() / ("target-" + l.at.filename().string());
    stdfs::create_directories(tmp_.path() / "linked");
    // An existing object is moved aside and becomes the link's target; where there is none, as in
    // the first row, an empty folder serves.
    if (stdfs::exists(stdfs::symlink_status(l.at))) stdfs::rename(l.at, target);
    else stdfs::create_directory(target);
    stdfs::create_symlink(target, l.at);
    // The two rows inside the lock folder still pass the store's root, because the function takes
    // a root and finds the planted link itself.
    auto lease = acquire_extension_acl_lease(l.at == store / ".locks" / "quv-perception.lock" ? store
                                             : l.at == store / ".locks"                     ? store
                                                                                            : l.at,
                                             "quv-perception");
    ASSERT_FALSE(lease) << l.at;
    EXPECT_EQ(lease.error().full(), l.error) << l.at;
    stdfs::remove(l.at);
    // Puts the real object back for the next row. The first row had nothing to restore.
    if (l.at.parent_path() != tmp_.path() / "linked") stdfs::rename(target, l.at);
  }
}

// While a worker runs its launcher holds the access lease: acquisition
// waits for it, and when it gives up, the modification lock goes with it.
TEST_F(StoreOnDisk, TheAccessLeaseIsWaitedForAndAGiveUpLetsTheModificationLockGo) {
  const auto store = tmp_.path() / "extensions";
  // The returned lease is a temporary and is released within this statement. The call is made for
  // the lock files it leaves, which are opened next.
  ASSERT_TRUE(acquire_extension_acl_lease(store, "quv-perception"));
  // An flock lock belongs to the open file, not to the process, so this separate open conflicts
  // with the code under test as another process would.
  Fd launcher(::open(extension_acl_lease_path(store, "quv-perception").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(launcher.get(), LOCK_EX | LOCK_NB), 0);
  Fd modification(::open((store / ".locks" / "quv-perception.lock").c_str(), O_RDWR | O_CLOEXEC));
  // Probes by taking the lock without waiting and giving it back at once, so a successful probe
  // leaves nothing held.
  const auto modification_free = [&] {
    const bool free = ::flock(modification.get(), LOCK_EX | LOCK_NB) == 0;
    if (free) ::flock(modification.get(), LOCK_UN);
    return free;
  };

  // A zero wait makes the call give up while the launcher's lock is still held.
  auto gave_up = acquire_extension_acl_lease(store, "quv-perception", {.acl = std::chrono::milliseconds(0)});
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().full(),
            "wait for extension quv-perception ACL lease: timed out waiting for the ACL lease");
  EXPECT_TRUE(modification_free());

  std::optional<Result<ExtensionLease>> waited;
  auto waiter =
      velmoran::threads::start_joinable("lease-waiter", [&] { waited = acquire_extension_acl_lease(store, "quv-perception"); });
  ASSERT_TRUE(waiter);
  // The waiter holds the modification lock once it waits for the lease.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return !modification_free(); }, std::chrono::seconds(60)));
  // Closing the descriptor drops the launcher's lock and lets the waiter finish. It has to come
  // after the poll, or the lease might be free before anyone waited for it.
  launcher.reset();
  waiter->join();
  // The other thread writes this variable, so it is read only after the join.
  ASSERT_TRUE(waited && *waited) << (waited ? waited->error().full() : "no answer");
}

// Reading by group, by others and by one named user are separate grants, and each has to be found,
// the last one through an access control list entry.
TEST_F(StoreOnDisk, SharedFilesAreUntrustedPrincipals) {
  struct Grant {
    const char* command;
  } grants[] = {{"chmod g+r"}, {"chmod o+r"}, {"setfacl -m u:nobody:r"}};
  for (const auto& g : grants) {
    const auto file = root_ / "file";
    // A new file for each row, so no grant from the row before is left on it.
    stdfs::remove(file);
    put(file, "x");
    run(std::string(g.command) + " " + file.string());
    auto fd = Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    auto checked = check_owner_only_acl(fd.get());
    ASSERT_FALSE(checked) << g.command;
    // The check gets only a descriptor, yet the message has to name the file's path.
    EXPECT_TRUE(checked.error().message.starts_with("extension ACL for " + file.string() +
                                                    " grants access to untrusted principal "))
        << checked.error().message;
    EXPECT_TRUE(acl_modified_after_hardening(checked.error()));
    // Hardening takes the grant away through the same descriptor, and the check that just failed
    // must then pass.
    ASSERT_TRUE(harden_extension_acl(fd.get()));
    EXPECT_TRUE(check_owner_only_acl(fd.get())) << g.command;
  }
}

TEST_F(StoreOnDisk, AnObjectOfAnotherUserIsNotOwned) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const auto file = root_ / "file";
  put(file, "x");
  auto fd = Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  // The descriptor was opened while the file still had its first owner and stays usable, so the
  // check judges the object's present owner.
  ASSERT_EQ(::fchown(fd.get(), 65534, 65534), 0);
  auto checked = check_owner_only_acl(fd.get());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "extension object is not owned by the current user");
}

TEST_F(StoreOnDisk, AnOwnerWithoutFullControlFailsAfterTheGrantsAreRead) {
  struct Case {
    ::mode_t mode;
    // A folder also needs the execute bit for full control: 0600 passes for a file but fails for a
    // folder, which needs 0700.
    bool folder;
    const char* error;  // the message's start; "" passes
  } cases[] = {
      {0600, false, ""},
      {0700, false, ""},
      {0400, false, "extension ACL does not grant the owner full control"},
      {0200, false, "extension ACL does not grant the owner full control"},
      {0600, true, "extension ACL does not grant the owner full control"},
      {0700, true, ""},
      // A grant to others is found first, and is the one a retry may mend.
      {0440, false, "extension ACL for "},
  };
  for (const auto& c : cases) {
    const auto object = root_ / "object";
    stdfs::remove_all(object);
    if (c.folder) {
      stdfs::create_directory(object);
    } else {
      put(object, "x");
    }
    // Opened before its mode changes, which may take away the owner's read.
    auto fd = Fd(::open(object.c_str(), (c.folder ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::fchmod(fd.get(), c.mode), 0);
    auto checked = check_owner_only_acl(fd.get());
    if (std::string_view(c.error).empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not asked of
      // a good result.
      EXPECT_TRUE(checked) << std::oct << c.mode << " " << checked.error().full();
      continue;
    }
    ASSERT_FALSE(checked) << std::oct << c.mode;
    EXPECT_TRUE(checked.error().message.starts_with(c.error)) << std::oct << c.mode << " " << checked.error().message;
    // Only a foreign grant counts as a change after hardening. Mode 0440 has both faults, a group
    // read and no owner write, and must report the grant.
    EXPECT_EQ(acl_modified_after_hardening(checked.error()), std::string_view(c.error) == "extension ACL for ")
        << std::oct << c.mode;
    // Works even for 0200, where the owner could no longer open the file for reading, because the
    // descriptor dates from before the mode change.
    ASSERT_TRUE(harden_extension_acl(fd.get())) << std::oct << c.mode;
    EXPECT_TRUE(check_owner_only_acl(fd.get())) << std::oct << c.mode;
  }
}

// Fixes the size limit at its edge, 1048576 bytes accepted and 1048577 refused, and checks that
// links are refused both as the last component and on the way to it.
TEST_F(StoreOnDisk, OwnedFilesAreBoundedAndNeverFollowed) {
  auto root = open_root();
  const std::string mib(1u << 20, 'x');
  put(root_ / "exact", mib);
  put(root_ / "over", mib + "x");
  ASSERT_TRUE(fs::create_directories(root_ / "a" / "b", 0700));
  put(root_ / "a" / "b" / "c.json", "{}");
  // Both links point at good objects inside the root, so a refusal cannot be blamed on where they
  // lead.
  stdfs::create_symlink(root_ / "exact", root_ / "link");
  stdfs::create_directory_symlink(root_ / "a", root_ / "dirlink");
  struct Case {
    const char* relative;
    std::string result;  // "ok" or the error
  } cases[] = {
      {"exact", "ok"},
      {"over", "file over exceeds the in-memory limit"},
      {"a/b/c.json", "ok"},
      {"link", "extension path is not an owned regular file: link"},
      {"dirlink/b/c.json", "extension directory is a symbolic link"},
      {"a/../exact", "extension path contains an unsafe parent"},
      {"a/", "relative extension path has no final component"},
      {"a", "extension path is not an owned regular file: a"},
  };
  // The path "a/../exact" would lead to a readable file, but a parent step is refused wherever it
  // ends up.
  for (const auto& c : cases) EXPECT_EQ(full(read_owned_regular_file(root.get(), c.relative)), c.result) << c.relative;
  EXPECT_EQ(owned_file_exists(root.get(), "exact"), true);
  EXPECT_EQ(owned_file_exists(root.get(), "missing"), false);
  // A link or a folder under the name is an error and not "false", so a caller cannot mistake an
  // occupied name for a free one.
  for (std::string_view name : {"link", "a"}) {
    EXPECT_EQ(full(owned_file_exists(root.get(), name)), "extension path is not an owned regular file: " + std::string(name));
  }
  EXPECT_TRUE(read_bounded_file(root_ / "exact"));
  EXPECT_EQ(full(read_bounded_file(root_ / "over")), "file is not a bounded regular file: " + (root_ / "over").string());
  EXPECT_EQ(full(read_bounded_file(root_ / "link")), "file is not a bounded regular file: " + (root_ / "link").string());
  // The last component is a regular file here; the link above it is what stops the read.
  EXPECT_EQ(full(read_bounded_file(root_ / "dirlink" / "b" / "c.json")), "extension directory is a symbolic link");
  EXPECT_EQ(full(read_bounded_file("/")), "path has no parent: /");
  EXPECT_EQ(full(read_bounded_file("")), "path has no parent: ");
  EXPECT_EQ(full(read_bounded_file(root_ / "a" / "")), "path has no final component: " + (root_ / "a" / "").string());
  // The byte 0xff is not valid UTF-8, so the message shows the replacement character in its place.
  // The file does not exist, and the open therefore fails.
  EXPECT_TRUE(full(read_bounded_file(root_ / "a\xff.json"))
                  .starts_with("open " + (root_ / "a\xEF\xBF\xBD.json").string() + " without following links"));
  EXPECT_EQ(full(write_owned_file(root.get(), "big", mib + "x")), "refusing to write oversized in-memory file big");
  // The size is checked before the file is created, so a refused write leaves no empty file.
  EXPECT_FALSE(exists("big"));
  EXPECT_TRUE(write_owned_file(root.get(), "new", "x"));
  // A second write under the same name fails: this function creates files and does not replace
  // them.
  EXPECT_FALSE(write_owned_file(root.get(), "new", "y"));
}

// A climb out is refused before any component opens, even one that does
// not exist.
TEST_F(StoreOnDisk, WholePathsNeverClimbOut) {
  const auto missing = root_ / "missing" / ".." / "exact";
  EXPECT_EQ(full(open_directory_no_reparse(missing)),
            "directory path must not contain parent traversal: " + missing.string());
  // The message names the folder without "file.json", because the parent folder is what gets
  // checked and opened first.
  EXPECT_EQ(full(read_bounded_file(missing / "file.json")),
            "directory path must not contain parent traversal: " + missing.string());
  auto split = split_directory_anchor("a/./b");
  ASSERT_TRUE(split) << split.error().full();
  // A "." component is dropped, whereas ".." is refused.
  EXPECT_EQ(split->components, (std::vector<std::string>{"a", "b"}));
  // This path passes the check and fails only at opening "a", which does not exist. The message
  // keeps the "." as the caller gave it.
  EXPECT_TRUE(open_directory_no_reparse(root_ / "." / "a").error().full().starts_with(
      "open directory component \"a\" in " + (root_ / "." / "a").string() + ": "));
}

// Two levels of strictness: an archive path may hold doubled slashes, an inner "." or a trailing
// slash, which are dropped, while a manifest path must already be in its shortest form.
TEST(ArchivePaths, ArePortableAndCanonical) {
  struct Case {
    std::string path;
    std::string result;  // the components joined by "|", or the error
  } cases[] = {
      {"models/a.onnx", "models|a.onnx"},
      {"a//b/", "a|b"},
      {"a/./b", "a|b"},
      {"", ""},
      {"./models/a.onnx", "archive contains unsafe path ./models/a.onnx"},
      {"/etc/passwd", "archive contains unsafe path /etc/passwd"},
      {"a/../b", "archive contains unsafe path a/../b"},
      {"models\\a.onnx", "archive contains non-portable path models\\a.onnx"},
      {"bad/\xff.bin", "archive path is not valid UTF-8: bad/\xEF\xBF\xBD.bin"},
  };
  for (const auto& c : cases) {
    auto parts = portable_relative_path(c.path);
    std::string got;
    // An empty path is accepted with no components, so it yields the same empty text as its row
    // expects.
    if (!parts) got = parts.error().full();
    else for (const auto& part : *parts) got += (got.empty() ? "" : "|") + part;
    EXPECT_EQ(got, c.result) << c.path;
  }
  EXPECT_TRUE(check_canonical_path("models/a.onnx"));
  // The archive rule accepts all four of these, so the refusal comes from the canonical form
  // alone.
  for (std::string_view refused : {"a//b/", "models/./a.onnx", "models/a.onnx/", ""}) {
    EXPECT_EQ(full(check_canonical_path(refused)),
              "manifest contains unsafe or non-canonical path " + quote_text(refused)) << refused;
  }
  // The archive rule runs first, so a path it refuses gets its message and not the manifest's.
  EXPECT_EQ(full(check_canonical_path("./models/a.onnx")), "archive contains unsafe path ./models/a.onnx");
}

// Removal must neither follow a link out of the store nor delete half a tree before finding one.
// The folder beside the store holds a file that has to survive every step.
TEST_F(StoreOnDisk, RemovalsStayInsideTheHeldFolders) {
  auto root = open_root();
  ASSERT_TRUE(fs::create_directories(root_ / "quv-perception" / "versions" / "1.0.0" / "bin", 0700));
  put(root_ / "quv-perception" / "versions" / "1.0.0" / "bin" / "w", "x");
  const auto outside = tmp_.path() / "outside";
  ASSERT_TRUE(fs::create_directories(outside / "keep", 0700));
  put(outside / "keep" / "file", "precious");
  auto extension = open_child_directory(root.get(), "quv-perception");
  ASSERT_TRUE(extension);
  // The folder is swapped for a link after its parent was opened.
  stdfs::rename(root_ / "quv-perception" / "versions", tmp_.path() / "moved");
  stdfs::create_directory_symlink(outside, root_ / "quv-perception" / "versions");
  // The parent is held open by descriptor while the child's name now leads outside, so the link
  // has to be noticed when the child itself is opened.
  EXPECT_EQ(full(remove_owned_directory(extension->get(), "versions")), "extension directory is a symbolic link");
  EXPECT_TRUE(stdfs::exists(outside / "keep" / "file"));
  // A link inside the tree is refused before anything goes.
  stdfs::remove(root_ / "quv-perception" / "versions");
  stdfs::rename(tmp_.path() / "moved", root_ / "quv-perception" / "versions");
  stdfs::create_directory_symlink(outside, root_ / "quv-perception" / "versions" / "1.0.0" / "out");
  EXPECT_EQ(full(remove_owned_directory(extension->get(), "versions")),
            "refusing to delete extension directory containing symbolic link \"out\"");
  // The file next to the link is still there, which shows that the whole tree is looked through
  // before the first deletion.
  EXPECT_TRUE(stdfs::exists(root_ / "quv-perception" / "versions" / "1.0.0" / "bin" / "w"));
  stdfs::remove(root_ / "quv-perception" / "versions" / "1.0.0" / "out");
  EXPECT_TRUE(remove_owned_directory(extension->get(), "versions"));
  EXPECT_FALSE(stdfs::exists(root_ / "quv-perception" / "versions"));
  EXPECT_TRUE(stdfs::exists(outside / "keep" / "file"));
  EXPECT_TRUE(remove_owned_directory(extension->get(), "versions"));  // gone already
}

TEST_F(StoreOnDisk, FingerprintNamesWhatDecidesTheRuntime) {
  put(root_ / kTrustFile, write_pretty(trust_of(1)));
  auto print = store_fingerprint(root_);
  // Six objects are described, hence five bars. The root and the trust file exist; the extension
  // folder, the pointer, its backup and its candidate are the four absent ones.
  EXPECT_EQ(std::count(print.begin(), print.end(), '|'), 5);
  std::size_t absent = 0;
  for (std::size_t at = print.find("absent:"); at != std::string::npos; at = print.find("absent:", at + 1)) ++absent;
  EXPECT_EQ(absent, 4u);
  ASSERT_TRUE(fs::create_directories(root_ / "quv-perception" / "versions" / "1.0.0", 0700));
  put(root_ / "quv-perception" / "active.json", write_pretty(ActivePointer{"quv-perception", "1.0.0"}));
  print = store_fingerprint(root_);
  // The digest and three version paths add four parts, ten in all. The manifest and the install
  // record were not created, but an absent file still takes its place in the line.
  EXPECT_EQ(std::count(print.begin(), print.end(), '|'), 9);
  EXPECT_NE(print.find(sha256_hex(write_pretty(ActivePointer{"quv-perception", "1.0.0"}))), std::string::npos);
}

// The pointer is digested up to the in-memory bound, not past it.
TEST_F(StoreOnDisk, FingerprintDigestsAnActivePointerOfAtMostAMebibyte) {
  ASSERT_TRUE(fs::create_directories(root_ / "quv-perception", 0700));
  const auto pointer = root_ / "quv-perception" / "active.json";
  for (const auto& [size, digested] : {std::pair{kInMemoryLimit, true}, std::pair{kInMemoryLimit + 1, false}}) {
    // Spaces are no valid pointer record, so the fingerprint stops after the digest: six bars with
    // it, five when the file is one byte too large to be read.
    const std::string bytes(size, ' ');
    put(pointer, bytes);
    const auto print = store_fingerprint(root_);
    EXPECT_EQ(print.find(sha256_hex(bytes)) != std::string::npos, digested) << size;
    EXPECT_EQ(std::count(print.begin(), print.end(), '|'), digested ? 6 : 5) << size;
  }
}

TEST(KnownExtensions, TheIdOrItsAliasExactlyAndCountedStagingNames) {
  for (std::string_view id : {"quv-perception", "perception"}) {
    auto known = find_known_extension(id);
    ASSERT_TRUE(known) << id;
    EXPECT_EQ(known->id, "quv-perception");
  }
  // No case folding and no trimming: a trailing space is enough to make the name unknown.
  for (std::string_view id : {"Quv-perception", "PERCEPTION", "quv-perception "}) {
    auto unknown = find_known_extension(id);
    ASSERT_FALSE(unknown) << id;
    EXPECT_EQ(unknown.error().full(), "unknown extension " + std::string(id) + "; run `quv-driver extension list`");
  }
  const std::string first = staging_name();
  const std::string second = staging_name();
  const std::string prefix = "quv-perception-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  ASSERT_TRUE(second.starts_with(prefix)) << second;
  // Compares the two numbers with each other, not with 0 and 1, since other code in this process
  // may have drawn from the shared counter already.
  EXPECT_EQ(std::stoull(second.substr(prefix.size())), std::stoull(first.substr(prefix.size())) + 1);
}

// A null entry means the variable is unset, an empty one that it is set to nothing. An empty
// QUV_DRIVER_RS_HOME counts as unset, but an empty HOME gets the error for a path that is not
// absolute.
TEST(StoreRoot, ComesFromTheEnvironment) {
  struct Case {
    const char* driver_home;
    const char* home;
    const char* result;
  } cases[] = {
      {"/srv/q", "/home/u", "/srv/q/extensions"},
      {"", "/home/u", "/home/u/.quv-driver/extensions"},
      {nullptr, "/home/u", "/home/u/.quv-driver/extensions"},
      {nullptr, nullptr, "HOME not set"},
      {nullptr, "", "HOME must be an absolute path; set HOME or QUV_DRIVER_RS_HOME"},
      {nullptr, "relative", "HOME must be an absolute path; set HOME or QUV_DRIVER_RS_HOME"},
  };
  // Copied into a string, because the pointer from getenv may not outlast the setenv calls below.
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const auto& c : cases) {
    const auto set = [](const char* name, const char* value) {
      if (value) ::setenv(name, value, 1);
      else ::unsetenv(name);
    };
    set("QUV_DRIVER_RS_HOME", c.driver_home);
    set("HOME", c.home);
    auto root = extensions_root();
    EXPECT_EQ(root ? root->string() : root.error().full(), c.result);
  }
  ::unsetenv("QUV_DRIVER_RS_HOME");
  ::setenv("HOME", saved_home.c_str(), 1);
}

// Signs a catalog with a key made for the test, whose public half goes into the store's trust
// file, and then loads it as a user's catalog file would be loaded.
TEST_F(StoreOnDisk, VerifiedDecisionsComeFromACatalogFileAndTheStoreTrust) {
  const auto key = testing::TestKey::make(tmp_.path(), "publisher");
  // The key's period and the catalog's expiry are set around the current time, so the test does
  // not age.
  const std::uint64_t now = static_cast<std::uint64_t>(::time(nullptr));
  const PublisherTrust trust{1, "quv", 1, 2, key.publisher_key("quv-test", now - 100, now + 10000), std::nullopt};
  put(root_ / kTrustFile, write_pretty(trust));
  CatalogPayload payload{.schema_version = 1, .catalog_version = 3, .expires_unix = now + 1000,
                         .publisher_id = "quv", .publisher_name = std::string(trusted_publisher_name()),
                         .key_id = "quv-test", .extension_id = "quv-perception", .version = "1.2.0",
                         .target = std::string(current_target()), .archive = "dist/quv-perception.tar.gz",
                         .archive_size = 5, .archive_sha256 = std::string(64, 'a'),
                         .manifest_sha256 = std::string(64, 'b'), .license = "é/MIT", .source = "s",
                         .corresponding_source_uri = "u", .corresponding_source_revision = "r",
                         .provenance = "p", .next_key = std::nullopt};
  // The signature covers the bytes of serialize_catalog_payload, not the indented file written
  // below. The license has a non-ASCII letter, so those bytes include more than plain ASCII.
  const SignedCatalog signed_catalog{payload, "ed25519", key.sign(tmp_.path(), serialize_catalog_payload(payload))};
  const auto catalog = tmp_.path() / "catalog.json";
  put(catalog, write_pretty(signed_catalog));
  auto decision = load_signed_catalog({std::nullopt, catalog, false}, root_);
  ASSERT_TRUE(decision) << decision.error().full();
  EXPECT_FALSE(decision->developer);
  // The relative archive path is resolved against the catalog's own folder, not the store. No such
  // archive exists here, so the decision is made without opening it.
  EXPECT_EQ(decision->archive, tmp_.path() / "dist" / "quv-perception.tar.gz");
  // The trust file says 2 and the catalog is version 3, so the decision carries the raised number.
  EXPECT_EQ(decision->verified->trust_decision.highest_catalog_version, 3u);
  // Without the store's trust the built-in key applies, which did not sign.
  auto fresh = load_signed_catalog({std::nullopt, catalog, false}, tmp_.path() / "no-store");
  EXPECT_EQ(full(fresh), "catalog signing key is unknown or has been retired");
  put(tmp_.path() / "bad.json", "{\"payload\":{}}");
  EXPECT_EQ(full(load_signed_catalog({std::nullopt, tmp_.path() / "bad.json", false}, root_)),
            "parse signed extension catalog: missing field `schema_version` at line 1 column 13");
}

}  // namespace
}  // namespace quv::extensions
