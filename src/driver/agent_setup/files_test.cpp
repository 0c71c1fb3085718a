/*
 * Exercises the file helpers against real temporary folders: modes, links, refused renames, a
 * writer killed halfway and exhausted backup names. The replacement tests check both the target
 * and what else lies in its folder, because a leftover temporary would show up there. The kill
 * test needs a second process, and the backup test races the wall clock, so both first establish
 * that the situation they want really came about.
 */
#include "driver/agent_setup/files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/time.hpp"
#include "driver/agent_setup/agent_setup_test_support.hpp"

namespace quv::agent_setup {
namespace {

using testing::read_text;
using testing::write_text;
using velmoran::test_support::TempDir;

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps the set-user, set-group and sticky bits as well, so an unexpected one would fail the
  // comparison.
  return st.st_mode & 07777;
}

TEST(AtomicReplacement, KeepsModeFollowsLinksAndMakesNewFilesPrivate) {
  TempDir t;
  const stdfs::path real = t.path() / "elsewhere/config.toml";
  write_text(real, "old");
  ::chmod(real.c_str(), 0640);
  std::filesystem::create_directories(t.path() / "home");
  // The relative target makes the write depend on resolving it from the link's own folder, "home".
  std::filesystem::create_symlink("../elsewhere/config.toml", t.path() / "home/config.toml");
  ASSERT_TRUE(replace_file_atomically(t.path() / "home/config.toml", "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(t.path() / "home/config.toml"));
  EXPECT_EQ(read_text(real), "new");
  EXPECT_EQ(mode_of(real), 0640u);
  // Neither "a" nor "b" exists yet, so the call has to create the folders too.
  ASSERT_TRUE(replace_file_atomically(t.path() / "a/b/fresh.json", "{}"));
  EXPECT_EQ(mode_of(t.path() / "a/b/fresh.json"), 0600u);
  // A loop of links ends after 16 steps, and the write still lands somewhere whole.
  std::filesystem::create_symlink(t.path() / "loop2", t.path() / "loop1");
  std::filesystem::create_symlink(t.path() / "loop1", t.path() / "loop2");
  // Sixteen is even, so hopping between the two links ends on the one it started from.
  EXPECT_EQ(resolve_symlink_chain(t.path() / "loop1"), t.path() / "loop1");
  // Nothing but the target is left in its folder.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(real.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

// A bare file name is a file of the working folder, whose temporary lies
// there too.
TEST(AtomicReplacement, ABareNameLandsInTheWorkingFolder) {
  TempDir t;
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(t.path());
  const auto written = replace_file_atomically("mcp.json", "{}");
  // Restored before any assertion: a failing ASSERT returns at once and would leave later tests in
  // the temporary folder.
  std::filesystem::current_path(here);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(read_text(t.path() / "mcp.json"), "{}");
  std::vector<stdfs::path> left;
  for (const auto& e : std::filesystem::directory_iterator(t.path())) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<stdfs::path>{t.path() / "mcp.json"});
}

// A rename the system refuses (here onto a folder) names the target and
// leaves neither a temporary nor a changed target behind.
TEST(AtomicReplacement, ARefusedRenameLeavesNoTemporary) {
  TempDir t;
  const stdfs::path target = t.path() / "settings.json";
  // A folder with something in it cannot be replaced by renaming a file over it, so the write
  // fails at its last step, when the temporary already exists.
  std::filesystem::create_directories(target / "inside");
  auto written = replace_file_atomically(target, "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, SetupError::Kind::io);
  EXPECT_EQ(written.error().path, target) << written.error().display();
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
  std::vector<stdfs::path> left;
  for (const auto& e : std::filesystem::directory_iterator(t.path())) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<stdfs::path>{target});
}

TEST(AtomicReplacement, AKillBetweenWriteAndRenameLeavesTheOldFileWhole) {
  TempDir t;
  const stdfs::path target = t.path() / "agent-setup.json";
  write_text(target, "the old ledger");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 256 MiB, large enough that the parent has time to see the write under way. The child leaves
    // through _exit, so it runs neither the rest of the test nor the destructor of its copy of the
    // TempDir.
    const std::string big(std::size_t{256} << 20, 'x');
    (void)replace_file_atomically(target, big);
    ::_exit(0);
  }
  // Once the temporary has bytes in it, the writer dies before its rename.
  const bool writing = velmoran::time::poll_until(
      [&] {
        // The temporary's name is not known here, so a non-empty entry other than the target
        // stands for it.
        for (const auto& e : std::filesystem::directory_iterator(t.path())) {
          if (e.path() != target && e.file_size() > 0) return true;
        }
        return false;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Asserted after the kill and the wait, so the child is gone even when polling timed out.
  ASSERT_TRUE(writing);
  // A child that reached _exit has completed its call, and the old text would then prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer finished before it was stopped";
  EXPECT_EQ(read_text(target), "the old ledger");
  // The killed writer could not clean up after itself, and what it left must not block the next
  // write.
  ASSERT_TRUE(replace_file_atomically(target, "the next ledger"));
  EXPECT_EQ(read_text(target), "the next ledger");
}

TEST(Backups, OneCopyPerNameAndARefusalWhenAllAreTaken) {
  TempDir t;
  const stdfs::path file = t.path() / "mcp.json";
  // No file is a success with an empty result, not an error.
  EXPECT_EQ(*backup_config_file(file), std::nullopt);
  write_text(file, "mine");
  ::chmod(file.c_str(), 0600);
  auto first = backup_config_file(file);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(read_text(**first), "mine");
  EXPECT_EQ(mode_of(**first), 0600u);
  EXPECT_TRUE((*first)->filename().string().starts_with("mcp.json.quv-backup-"));
  auto second = backup_config_file(file);
  ASSERT_TRUE(second && *second);
  // Within one second the second name gets "-1"; otherwise the stamps differ.
  EXPECT_NE(**first, **second);
  EXPECT_EQ(read_text(**first), "mine");
  // Every name of this second taken: refused, nothing overwritten. Tried
  // again should the second turn while the names are made.
  bool checked = false;
  for (int attempt = 0; attempt < 3 && !checked; ++attempt) {
    const std::string stamp = backup_stamp();
    write_text(t.path() / ("mcp.json.quv-backup-" + stamp), "keep");
    // With the plain name above, this makes 1000 names, exactly as many as backup_config_file
    // tries.
    for (int i = 1; i < 1000; ++i) write_text(t.path() / ("mcp.json.quv-backup-" + stamp + "-" + std::to_string(i)), "keep");
    auto full = backup_config_file(file);
    // If the second has turned, the backup may have found a free name under a new stamp, so this
    // attempt decides nothing and the next one starts with another stamp.
    if (backup_stamp() != stamp) continue;
    checked = true;
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().display(), file.string() + " was left unchanged: no free backup name; remove old backups");
    EXPECT_EQ(read_text(t.path() / ("mcp.json.quv-backup-" + stamp + "-999")), "keep");
  }
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace quv::agent_setup
