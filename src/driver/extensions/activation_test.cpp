/*
 * Drives the switch of `active.json` and its repair against a store that real install and update
 * commands have filled. Each test puts pointer files by hand, calls one activation function under
 * the store's lease through `leased`, then compares the error text and the `files()` snapshot.
 * Refused calls must leave the pointer files byte for byte as they were, so most checks come in
 * pairs: the error first, the unchanged files after it.
 */
#include "driver/extensions/activation.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>

#include "base/fs.hpp"
#include "driver/extensions/extension_test_support.hpp"
#include "driver/extensions/lock.hpp"

namespace quv::extensions {
namespace {

namespace stdfs = std::filesystem;
using testing::run_cli;

// Works on the result of any of the calls below, so that success and failure are compared as one
// string and a mismatch prints the whole error.
std::string full(const auto& result) { return result ? std::string("ok") : result.error().full(); }

// Two installed versions, 1.1.0 active; the pointer files put by hand as an
// interrupted switch would leave them.
class Activation : public testing::ExtensionStore {
 protected:
  void SetUp() override {
    ExtensionStore::SetUp();
    ext_ = root_ / "quv-perception";
    ASSERT_EQ(run_cli({"install", "perception", "--catalog", make("1.0.0", 1).string()}).status, 0);
    ASSERT_EQ(run_cli({"update", "perception", "--catalog", make("1.1.0", 2).string()}).status, 0);
  }
  // The old file is removed first, so the new text is written to a free name instead of over a
  // file left by SetUp or an earlier case.
  void put(std::string_view name, const std::string& bytes) const {
    stdfs::remove(ext_ / name);
    ASSERT_TRUE(velmoran::fs::write_private_file(ext_ / name, bytes));
  }
  // The comparisons are exact, so activation has to write its pointers in this same pretty form,
  // not just with the same values.
  static std::string pointer(std::string version) { return write_pretty(ActivePointer{"quv-perception", std::move(version)}); }
  // Each pointer file's text, "" when it is missing.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    // The expected vectors rely on this order: live pointer, backup, candidate.
    for (auto name : {kActivePointer, kActiveBackup, kActiveCandidate}) {
      out.push_back(stdfs::exists(ext_ / name) ? testing::read_all(ext_ / name) : "");
    }
    return out;
  }
  // `f` runs while the lease is held and gets a descriptor the lease owns, so it must not keep it
  // after returning.
  template <class F>
  auto leased(F&& f) {
    auto lease = acquire_extension_acl_lease(root_, "quv-perception");
    if (!lease) {
      ADD_FAILURE() << lease.error().full();
      // `f(0)` is never run here, it only names the return type; the lease's error then comes back
      // as the same kind of Result that `f` gives.
      return decltype(f(0))(std::unexpected(lease.error()));
    }
    return f(lease->root.get());
  }

  stdfs::path ext_;
};

TEST_F(Activation, RefusesToStartOverALeftoverCandidate) {
  put(kActiveCandidate, pointer("1.0.0"));
  const auto before = files();
  // Version 1.0.0 is installed and could be activated; the candidate left behind is what stops it,
  // even though it names the same version.
  EXPECT_EQ(full(leased([](int root) { return activate_extension_version(root, "1.0.0"); })),
            "activation pointer state was not recovered before activation");
  EXPECT_EQ(files(), before);
  stdfs::remove(ext_ / kActiveCandidate);
  // The same call passes once the candidate is gone, which shows that nothing else stood in its
  // way.
  ASSERT_EQ(full(leased([](int root) { return activate_extension_version(root, "1.0.0"); })), "ok");
  EXPECT_EQ(files(), (std::vector<std::string>{pointer("1.0.0"), "", ""}));
}

TEST_F(Activation, RecoveryProvesEveryPointerBeforeAnythingMoves) {
  struct Case {
    const char* name;
    std::string live;  // "" for none
    std::string error;
  } cases[] = {
      {"live names a removed version", pointer("9.9.9"),
       "active extension version 9.9.9 is not an owned directory: No such file or directory"},
      {"live damaged", "{}", "parse activation pointer active.json: missing field `id` at line 1 column 2"},
      {"live of another extension", write_pretty(ActivePointer{"quv-vision", "1.0.0"}),
       "activation pointer for quv-perception names extension quv-vision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(kActivePointer, c.live);
    // Backup and candidate both name installed versions, so the expected error can come only from
    // the live pointer.
    put(kActiveBackup, pointer("1.0.0"));
    put(kActiveCandidate, pointer("1.1.0"));
    const auto before = files();
    EXPECT_EQ(full(leased([](int root) { return recover_activation(root, "quv-perception"); })), c.error);
    EXPECT_EQ(files(), before);
  }
  // A settled pointer is proved as well, and left as it is.
  stdfs::remove(ext_ / kActiveBackup);
  stdfs::remove(ext_ / kActiveCandidate);
  put(kActivePointer, pointer("9.9.9"));
  EXPECT_EQ(full(leased([](int root) { return recover_activation(root, "quv-perception"); })),
            "active extension version 9.9.9 is not an owned directory: No such file or directory");
  EXPECT_EQ(files(), (std::vector<std::string>{pointer("9.9.9"), "", ""}));
  // A backup alone comes back once the version it names is proved.
  stdfs::remove(ext_ / kActivePointer);
  // With no live pointer the backup is the one to restore: it ends up as `active.json`, and its
  // own name is free again.
  put(kActiveBackup, pointer("1.0.0"));
  ASSERT_EQ(full(leased([](int root) { return recover_activation(root, "quv-perception"); })), "ok");
  EXPECT_EQ(files(), (std::vector<std::string>{pointer("1.0.0"), "", ""}));
  // The command line reads the restored pointer as well and finds 1.0.0 active and healthy,
  // although 1.1.0 was active after SetUp.
  auto row = boost::json::parse(run_cli({"status", "perception", "--json"}).out).as_object();
  EXPECT_EQ(row.at("active_version"), "1.0.0");
  EXPECT_EQ(row.at("healthy"), true) << row.at("detail");
}

TEST_F(Activation, TheFirstOneMakesTheFolderAndNoBackup) {
  reset_store();
  // The star unwraps the Result and the check is on the optional inside: not installed is an empty
  // answer and not an error.
  EXPECT_FALSE(*leased([](int root) { return read_active_pointer(root, "quv-perception"); }));
  ASSERT_EQ(full(leased([](int root) { return activate_extension_version(root, "1.0.0"); })), "ok");
  EXPECT_EQ(files(), (std::vector<std::string>{pointer("1.0.0"), "", ""}));
  EXPECT_EQ(stdfs::status(ext_).permissions(), stdfs::perms::owner_all);
}

}  // namespace
}  // namespace quv::extensions
