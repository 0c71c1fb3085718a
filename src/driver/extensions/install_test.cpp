/*
 * Drives the install, update, status and remove commands end to end against a fixture store, and
 * compares exact output, exit status and the files left on disk. Catalogs come from make, called
 * with a version and a catalog number, so a test can move either one alone and see which rule
 * refuses it. The lease, the staging clean-up and the active path are also tested by direct calls.
 * The last test covers command lines refused as bad usage and uses no store fixture.
 */
#include "driver/extensions/install.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "driver/extensions/extension_test_support.hpp"
#include "driver/extensions/lock.hpp"
#include "driver/extensions/owned.hpp"
#include "driver/extensions/status.hpp"
#include "driver/extensions/store.hpp"

namespace quv::extensions {
namespace {

namespace stdfs = std::filesystem;
using testing::run_cli;

using Install = testing::ExtensionStore;

// A final newline adds no empty entry, so back() is the last line actually printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One pass through the life of an extension. The steps build on each other: each one expects the
// store as the step before left it.
TEST_F(Install, InspectsInstallsUpdatesAndRemoves) {
  const auto first = make("1.0.0", 1);
  // Taken after the catalog is made, so a difference later can only come from the commands.
  const std::string before = store_fingerprint();

  auto inspected = run_cli({"inspect", "perception", "--catalog", first.string()});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  const auto lines = lines_of(inspected.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Extension: quv-perception 1.0.0");
  EXPECT_EQ(lines[2], "Trust: publisher-verified");
  EXPECT_EQ(lines[4], "Publisher signature: verified Quv with key quv-test (catalog 1, expires 4000000000)");
  EXPECT_EQ(lines.back(), "Preview complete; no extension state was changed.");
  EXPECT_EQ(store_fingerprint(), before);
  // Gives the catalog in the "--catalog=path" form, where the run above used a separate word.
  auto as_json = run_cli({"inspect", "perception", "--catalog=" + first.string(), "--json"});
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  const auto plan = boost::json::parse(as_json.out).as_object();
  // Compares parsed values, so neither key order nor spacing matters.
  EXPECT_EQ(plan.at("authorization"), boost::json::parse(R"({"request": "cli-inspect", "confirmation_required": false,
      "confirmation_received": false, "mutation_authorized": false, "mutation_performed": false})"));
  EXPECT_EQ(plan.at("destination").as_string(), (root_ / "quv-perception/versions/1.0.0").string());
  EXPECT_EQ(plan.at("installed"), false);

  auto installed = run_cli({"install", "perception", "--catalog", first.string()});
  ASSERT_EQ(installed.status, 0) << installed.err;
  const auto version_dir = root_ / "quv-perception/versions/1.0.0";
  // Only the end is compared, because other text, such as the authorization line checked next, is
  // printed before it.
  EXPECT_TRUE(installed.out.ends_with("Installed perception 1.0.0 at " + version_dir.string() + " (publisher-verified)\n"))
      << installed.out;
  EXPECT_NE(installed.out.find("Authorization: request=cli-install, confirmation_required=false, "
                               "confirmation_received=true, mutation_authorized=true\n"),
            std::string::npos)
      << installed.out;
  EXPECT_NE(store_fingerprint(), before);
  // Checks the pointer byte for byte: two-space indentation and no newline at the end.
  std::ifstream pointer(root_ / "quv-perception/active.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pointer), {}),
            "{\n  \"id\": \"quv-perception\",\n  \"version\": \"1.0.0\"\n}");

  auto status = run_cli({"status", "perception", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  const auto row = boost::json::parse(status.out).as_object();
  EXPECT_EQ(row.at("healthy"), true) << status.out;
  EXPECT_EQ(row.at("trust"), "publisher-verified");
  EXPECT_EQ(row.at("catalog_version"), 1);
  EXPECT_EQ(row.at("active_version"), "1.0.0");
  EXPECT_EQ(run_cli({"path", "perception"}).out, version_dir.string() + "\n");
  // Refused because a version is active, although the catalog itself is still acceptable.
  EXPECT_EQ(run_cli({"install", "perception", "--catalog", first.string()}).err,
            "quv-driver extension: quv-perception is already installed; use extension update\n");

  const auto second = make("1.1.0", 2);
  // Uses the full id where the install used the short name. Both are accepted, and the closing
  // message repeats the word that was typed.
  auto updated = run_cli({"update", "quv-perception", "--catalog", second.string()});
  ASSERT_EQ(updated.status, 0) << updated.err;
  EXPECT_TRUE(updated.out.ends_with("Updated quv-perception 1.1.0 at " + (root_ / "quv-perception/versions/1.1.0").string() +
                                    " (publisher-verified)\n"));
  EXPECT_NE(updated.out.find("Authorization: request=cli-update, confirmation_required=false, "
                             "confirmation_received=true, mutation_authorized=true\n"),
            std::string::npos)
      << updated.out;
  // The installed record already carries catalog 2, so offering 2 again is refused before anything
  // is staged.
  auto again = run_cli({"update", "perception", "--catalog", second.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "quv-driver extension: quv-perception is already installed from catalog anti-rollback version 2; an update "
            "requires a newer catalog\n");
  // Nothing of a staging run is left behind.
  EXPECT_TRUE(stdfs::is_empty(root_ / ".staging"));

  // One file the store did not put there is enough to refuse the removal, and the installed
  // version must survive that refusal.
  std::ofstream(root_ / "quv-perception/stray.txt") << "not the store's";
  auto refused = run_cli({"remove", "perception"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "quv-driver extension: refusing removal because the extension directory contains unowned state\n");
  EXPECT_TRUE(stdfs::exists(root_ / "quv-perception/versions/1.1.0/extension.json"));
  stdfs::remove(root_ / "quv-perception/stray.txt");
  // What versions holds must all be installed versions, or nothing goes.
  const auto versions = root_ / "quv-perception/versions";
  // A real directory, so only its name, which is not a version, can be the reason for the refusal.
  stdfs::create_directory(versions / "latest");
  auto named = run_cli({"remove", "perception"});
  EXPECT_EQ(named.status, 1);
  EXPECT_TRUE(named.err.starts_with("quv-driver extension: active version is not valid semantic versioning: ")) << named.err;
  stdfs::remove(versions / "latest");
  // The opposite case: "1.2.0" is a valid version name, so only the link itself can be refused.
  stdfs::create_directory_symlink(versions / "1.1.0", versions / "1.2.0");
  auto linked = run_cli({"remove", "perception"});
  EXPECT_EQ(linked.err, "quv-driver extension: refusing removal because versions contains non-directory state\n");
  // Removes the link and not the folder it points to, which the next line confirms.
  stdfs::remove(versions / "1.2.0");
  EXPECT_TRUE(stdfs::exists(versions / "1.1.0/extension.json"));
  auto removed = run_cli({"remove", "perception"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed perception\n");
  EXPECT_FALSE(stdfs::exists(root_ / "quv-perception"));
  EXPECT_EQ(run_cli({"path", "perception"}).err, "quv-driver extension: perception is not installed\n");
  EXPECT_EQ(run_cli({"list"}).out, "quv-perception\tnot installed\tnot installed (healthy)\n");
}

// The accepted-catalog ledger lets the catalog already accepted be
// installed again, unchanged on disk, and refuses another one that reuses
// its version.
TEST_F(Install, OnlyTheAcceptedCatalogReinstallsAtItsVersion) {
  const auto ledger_path = root_ / kLedgerFile;
  // Reads the file again at each call, so every comparison is with what is on disk at that moment.
  const auto ledger = [&] {
    std::ifstream in(ledger_path, std::ios::binary);
    return boost::json::parse(std::string(std::istreambuf_iterator<char>(in), {})).as_object();
  };
  ASSERT_EQ(run_cli({"install", "perception", "--catalog", make("1.0.0", 1).string()}).status, 0);
  EXPECT_EQ(ledger().at("catalog_version"), 1);
  const auto second = make("1.1.0", 2);
  auto updated = run_cli({"update", "perception", "--catalog", second.string()});
  ASSERT_EQ(updated.status, 0) << updated.err;
  const auto accepted = ledger();
  EXPECT_EQ(accepted.at("catalog_version"), 2);
  // Catalogs 1 and 2 have both been accepted by now, yet only one entry is listed.
  ASSERT_EQ(accepted.at("accepted").as_array().size(), 1u);

  // Removing the extension leaves the ledger behind, as the stat call below relies on.
  ASSERT_EQ(run_cli({"remove", "perception"}).status, 0);
  struct stat before{};
  ASSERT_EQ(::stat(ledger_path.c_str(), &before), 0);
  auto again = run_cli({"install", "perception", "--catalog", second.string()});
  ASSERT_EQ(again.status, 0) << again.err;
  struct stat after{};
  ASSERT_EQ(::stat(ledger_path.c_str(), &after), 0);
  // Equal contents cannot show whether the file was replaced by an identical one; the inode number
  // can.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the ledger was rewritten";
  EXPECT_EQ(ledger(), accepted);

  ASSERT_EQ(run_cli({"remove", "perception"}).status, 0);
  // Catalog number 2 again, but for version 1.2.0. Nothing is installed at this point, so the
  // comparison with an installed catalog plays no part and the ledger alone must refuse it.
  auto other = run_cli({"install", "perception", "--catalog", make("1.2.0", 2).string()});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("its signed contents differ from the catalog already accepted"), std::string::npos)
      << other.err;
  EXPECT_EQ(ledger(), accepted);
}

TEST_F(Install, AnUpdateNeedsAnInstallAndNothingActiveHasNoPath) {
  auto update = run_cli({"update", "perception", "--catalog", make("1.0.0", 1).string()});
  EXPECT_EQ(update.status, 1);
  EXPECT_EQ(update.err, "quv-driver extension: quv-perception is not installed; use extension install\n");
  auto path = active_version_path(root_, "quv-perception");
  ASSERT_TRUE(path) << path.error().full();
  // The call succeeded and its optional is empty: nothing being active is an answer, not an error.
  EXPECT_FALSE(*path);
}

// No words at all is a list; an empty word after --catalog is its path,
// refused by the catalog's reader rather than as bad usage.
TEST_F(Install, NoWordsListAndAnEmptyCatalogWordIsAPath) {
  const auto bare = run_cli({});
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(bare.out, run_cli({"list"}).out);
  // An empty word after --catalog gets as far as reading the catalog and exits with 1, whereas
  // "--catalog=" is bad usage and exits with 64.
  const auto empty = run_cli({"inspect", "perception", "--catalog", ""});
  EXPECT_EQ(empty.status, 1) << empty.err;
  EXPECT_TRUE(empty.err.starts_with("quv-driver extension: ")) << empty.err;
  EXPECT_EQ(empty.err.find("requires a value"), std::string::npos) << empty.err;
}

// A name the store does not know, or an extension not installed, is an
// operational failure, not bad usage.
TEST_F(Install, UnknownAndMissingExtensionsExitOne) {
  // Names are matched with their case, so "Perception" is unknown. An unknown name is repeated as
  // typed, while the known one is reported by its full id.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"status", "vision"}, "unknown extension vision; run `quv-driver extension list`"},
      {{"remove", "Perception"}, "unknown extension Perception; run `quv-driver extension list`"},
      {{"remove", "perception"}, "quv-perception is not installed"},
  };
  for (const auto& [args, error] : cases) {
    auto run = run_cli(args);
    EXPECT_EQ(run.status, 1) << error;
    EXPECT_EQ(run.err, "quv-driver extension: " + error + "\n");
  }
}

TEST_F(Install, StatusTextNamesTheActiveVersionOnlyWhenThereIsOne) {
  // The part of the report that is the same with and without an active version.
  const std::string head =
      "Quv Perception (quv-perception)\nOptional signed perception worker and target-specific model bundle.\nProtocol: 1\n";
  auto none = run_cli({"status", "perception"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, head + "Status: not installed (healthy)\n");
  ASSERT_EQ(run_cli({"install", "perception", "--catalog", make("1.0.0", 1).string()}).status, 0);
  EXPECT_EQ(run_cli({"status", "perception"}).out,
            head + "Status: healthy; integrity and publisher verification checks passed\nActive version: 1.0.0\n");
  EXPECT_EQ(run_cli({"list"}).out,
            "quv-perception\t1.0.0\thealthy; integrity and publisher verification checks passed\n");

  // Another holder of the extension's lease: the report says so instead of
  // waiting for it.
  auto held = acquire_extension_acl_lease(root_, "quv-perception");
  // The lease is held by this same process, and the status call below is still turned away.
  ASSERT_TRUE(held) << held.error().full();
  const auto row = extension_status(root_, false);
  // The extension still counts as installed, but its version and trust stay unset in a report made
  // without the lease.
  EXPECT_TRUE(row.installed);
  EXPECT_FALSE(row.healthy);
  EXPECT_FALSE(row.active_version);
  EXPECT_FALSE(row.trust);
  EXPECT_TRUE(row.detail.starts_with("unhealthy: extension quv-perception is already being modified")) << row.detail;
}

TEST_F(Install, DeveloperArchivesNeverReplaceVerifiedInstalls) {
  const auto catalog = make("1.0.0", 1);
  // The archive lies beside its catalog, so the same package can be installed by either route.
  const auto archive = catalog.parent_path() / "quv-perception.tar.gz";
  auto local = run_cli({"install", "perception", "--archive", archive.string(), "--allow-unsigned-local"});
  ASSERT_EQ(local.status, 0) << local.err;
  EXPECT_TRUE(local.out.ends_with("(developer-unsigned-local)\n")) << local.out;
  auto row = boost::json::parse(run_cli({"status", "perception", "--json"}).out).as_object();
  EXPECT_EQ(row.at("trust"), "developer-unsigned-local");
  EXPECT_EQ(row.at("evidence_class"), "developer-local-not-publisher-evidence");
  // A developer install has no catalog, so its record has no catalog number.
  EXPECT_TRUE(row.at("catalog_version").is_null());

  // A verified catalog of the same version reuses the folder and its record.
  auto verified = run_cli({"update", "perception", "--catalog", catalog.string()});
  ASSERT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(boost::json::parse(run_cli({"status", "perception", "--json"}).out).at("trust"), "developer-unsigned-local");

  const auto newer = make("1.1.0", 2);
  // This time 1.1.0 gets a folder and a record of its own, labelled publisher-verified, which is
  // what the developer archive is refused against next.
  ASSERT_EQ(run_cli({"update", "perception", "--catalog", newer.string()}).status, 0);
  auto downgrade = run_cli({"update", "perception", "--archive", (newer.parent_path() / "quv-perception.tar.gz").string(),
                            "--allow-unsigned-local"});
  EXPECT_EQ(downgrade.status, 1);
  EXPECT_EQ(downgrade.err,
            "quv-driver extension: developer-only unsigned mode cannot replace a publisher-verified install\n");
}

// Every installed version, not only the active one, must hold exactly its
// record before anything of the extension is removed.
TEST_F(Install, RemovalRefusesAnyVersionThatIsNotWhatItsRecordSays) {
  ASSERT_EQ(run_cli({"install", "perception", "--catalog", make("1.0.0", 1).string()}).status, 0);
  // The update leaves 1.0.0 in place, so there are now two versions and the older one is not
  // active.
  ASSERT_EQ(run_cli({"update", "perception", "--catalog", make("1.1.0", 2).string()}).status, 0);
  const auto old_version = root_ / "quv-perception/versions/1.0.0";
  ASSERT_TRUE(stdfs::exists(old_version / "extension.json"));
  std::ofstream(old_version / "stray.bin") << "not declared";
  auto refused = run_cli({"remove", "perception"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "quv-driver extension: installed file set does not exactly match the ownership record\n");
  // The refusal comes before any deletion: the active version and its pointer are both still
  // there.
  EXPECT_TRUE(stdfs::exists(root_ / "quv-perception/versions/1.1.0/extension.json"));
  EXPECT_TRUE(stdfs::exists(root_ / "quv-perception/active.json"));
  stdfs::remove(old_version / "stray.bin");
  ASSERT_EQ(run_cli({"remove", "perception"}).status, 0);
  EXPECT_FALSE(stdfs::exists(root_ / "quv-perception"));
}

TEST_F(Install, RefusesTamperedInstallsAndOlderVersions) {
  // Installed from catalog 3, so that catalog 4 below passes the check on catalog numbers and only
  // the lower version 1.1.0 can be the reason for the refusal.
  ASSERT_EQ(run_cli({"install", "perception", "--catalog", make("1.2.0", 3).string()}).status, 0);
  auto older = run_cli({"update", "perception", "--catalog", make("1.1.0", 4).string()});
  EXPECT_EQ(older.err, "quv-driver extension: update version 1.1.0 must be newer than active version 1.2.0\n");
  // One changed byte in the active version makes it unhealthy, named.
  const auto model = root_ / "quv-perception/versions/1.2.0/models/detector.onnx";
  // Adds the byte at the end, so the file keeps its name and only its contents no longer match the
  // recorded hash.
  std::ofstream(model, std::ios::app) << "x";
  auto row = boost::json::parse(run_cli({"status", "perception", "--json"}).out).as_object();
  // Damage makes the version unhealthy, not uninstalled: the report still names it as active.
  EXPECT_EQ(row.at("installed"), true);
  EXPECT_EQ(row.at("healthy"), false);
  EXPECT_EQ(row.at("active_version"), "1.2.0");
  EXPECT_TRUE(std::string(row.at("detail").as_string()).starts_with("unhealthy: SHA-256 mismatch for models/detector.onnx"))
      << row.at("detail");
}

// Versions are compared by their numbers, and a pre-release ranks below its release.
TEST_F(Install, UpdatesGoByVersionPrecedence) {
  ASSERT_EQ(run_cli({"install", "perception", "--catalog", make("1.2.0", 1).string()}).status, 0);
  // Catalog 2 is newer than the installed 1, so the refusal rests on the version alone: 1.2.0-rc.1
  // ranks below 1.2.0.
  auto candidate = run_cli({"update", "perception", "--catalog", make("1.2.0-rc.1", 2).string()});
  EXPECT_EQ(candidate.status, 1);
  EXPECT_EQ(candidate.err,
            "quv-driver extension: update version 1.2.0-rc.1 must be newer than active version 1.2.0\n");
  // Compared as numbers, 10 is above 2. Compared as text, "1.10.0" would sort before "1.2.0" and
  // be refused.
  auto numeric = run_cli({"update", "perception", "--catalog", make("1.10.0", 3).string()});
  ASSERT_EQ(numeric.status, 0) << numeric.err;
  EXPECT_EQ(boost::json::parse(run_cli({"status", "perception", "--json"}).out).at("active_version"), "1.10.0");
}

// Only this extension's staging folders of other processes go; a leftover
// that cannot be removed is logged and the rest still go.
TEST_F(Install, OrphanedStagingOfOtherProcessesIsRemoved) {
  // Builds the staging folder directly instead of through an install, so the test decides exactly
  // which leftovers it holds.
  auto store = open_directory_no_reparse(root_);
  ASSERT_TRUE(store) << store.error().full();
  auto staging = open_or_create_private_directory(store->get(), ".staging");
  ASSERT_TRUE(staging) << staging.error().full();
  // Carries this process's own number, so it must stay although the name is well formed.
  const std::string own = "quv-perception-" + std::to_string(::getpid()) + "-7";
  const std::string other = "quv-perception-" + std::to_string(::getpid() + 1) + "-0";
  const std::string other_linked = "quv-perception-" + std::to_string(::getpid() + 2) + "-3";
  // Each of these breaks one condition: own process number, a non-digit in the number, an empty
  // counter, no matching prefix, and another extension's prefix.
  const std::vector<std::string> left = {own, "quv-perception-12a-0", "quv-perception-12-", "notes", "other-12-0"};
  for (const auto& name : left) ASSERT_TRUE(create_private_directory(staging->get(), name)) << name;
  ASSERT_TRUE(create_private_directory(staging->get(), other));
  ASSERT_TRUE(create_private_directory(staging->get(), "quv-perception-9-9"));
  // Gives the orphan some contents, so its removal has to handle a folder that is not empty.
  std::ofstream(root_ / ".staging" / other / "half.bin") << "unpacked";
  // Sets the mode outright, so the result does not depend on the umask the tests run under.
  stdfs::permissions(root_ / ".staging" / other / "half.bin", stdfs::perms::owner_read | stdfs::perms::owner_write);
  // The link's name fits the pattern of another process's folder, so the clean-up does try to
  // remove it and is refused. It points at the folder that must stay, which shows the link was not
  // followed.
  stdfs::create_directory_symlink(root_ / ".staging" / own, root_ / ".staging" / other_linked);

  // Created before the call, so that it collects the warnings the clean-up logs.
  velmoran::log::Capture logged;
  clean_orphaned_staging(staging->get(), "quv-perception");
  for (const auto& name : left) EXPECT_TRUE(stdfs::is_directory(root_ / ".staging" / name)) << name;
  EXPECT_FALSE(stdfs::exists(root_ / ".staging" / other));
  EXPECT_FALSE(stdfs::exists(root_ / ".staging" / "quv-perception-9-9"));
  EXPECT_TRUE(stdfs::is_symlink(root_ / ".staging" / other_linked));
  // The whole list is compared: exactly one warning, so the folders that were removed or skipped
  // logged nothing.
  EXPECT_EQ(logged.messages(), std::vector<std::string>{"could not remove orphaned extension staging " + other_linked +
                                                        ": extension directory is a symbolic link"});
}

TEST(ExtensionCommand, RefusesBadUsage) {
  // Covers a missing name, an extra word, duplicates in both spellings, and options given to the
  // wrong subcommand. In "--catalog --json" the next word is an option, so it is not taken as the
  // path.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"info"}, "info requires an extension name"},
      {{"list", "perception"}, "list does not accept an extension name"},
      {{"status", "--self-test"}, "status --self-test requires an extension name"},
      {{"install", "perception", "--catalog", "c.json", "--self-test"}, "--self-test is only valid with status"},
      {{"inspect", "perception", "--catalog="}, "--catalog requires a value"},
      {{"inspect", "perception", "--catalog", "--json"}, "--catalog requires a value"},
      {{"remove", "perception", "--json"}, "--json is not valid with remove"},
      {{"frobnicate"}, "unknown subcommand frobnicate; expected list, inspect, status, install, update, or remove"},
      {{"status", "--json", "--json"}, "duplicate flag --json"},
      {{"inspect", "a", "b"}, "unexpected extra positional argument b"},
      {{"status", "--verbose"}, "unknown extension option --verbose"},
      {{"remove", "perception", "--catalog", "c"}, "source options are only valid with inspect, install, or update"},
      {{"install", "perception", "--catalog", "c", "--allow-unsigned-local"},
       "--allow-unsigned-local cannot be combined with --catalog"},
      {{"install"}, "install requires an extension name"},
      {{"inspect", "perception", "--archive", "a", "--archive=b"}, "duplicate option --archive"},
      {{"inspect", "perception", "--catalog=a", "--catalog", "b"}, "duplicate option --catalog"},
      {{"inspect", "perception", "--archive"}, "--archive requires a value"},
      {{"path", "perception", "--json"}, "--json is not valid with path"},
      {{"status", "--archive=x"}, "source options are only valid with inspect, install, or update"},
      {{"info", "perception", "--self-test"}, "--self-test is only valid with status"},
      {{"status", "perception", "--self-test", "--self-test"}, "duplicate flag --self-test"},
  };
  for (const auto& c : cases) {
    auto run = run_cli(c.args);
    // 64 is the conventional exit status for a usage error and keeps these apart from operational
    // failures, which exit with 1.
    EXPECT_EQ(run.status, 64) << c.err;
    EXPECT_EQ(run.err, "quv-driver extension: " + c.err + "\n");
  }
}

}  // namespace
}  // namespace quv::extensions
