/*
 * Runs the purge on temporary roots with an in-memory secret store and checks both the returned
 * counts and what is left on disk. Each case builds its own fixture, so no key, lock or file
 * carries over. The cases cover a full and an empty history, entries the history does not know,
 * and failures that come before any file is removed.
 */
#include "driver/history/purge.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/test_support.hpp"
#include "driver/history/history_test_support.hpp"
#include "driver/history/root.hpp"

namespace quv::history {
namespace {

namespace stdfs = std::filesystem;
using velmoran::test_support::TempDir;

// Member order matters: root is built from dir, and keys takes the secrets pointer, so each must
// follow what it uses. Tests change the store through secrets, which is shared with keys.
struct History {
  TempDir dir{"quv-history-purge-XXXXXX"};
  stdfs::path root = dir.path() / "computer-history";
  std::shared_ptr<testing::MemorySecrets> secrets = std::make_shared<testing::MemorySecrets>();
  HistoryKeyStore keys{secrets};
  const std::string service = history_key_service("quv-driver");

  // The root check creates the folder and its marker. It does not create "chunks", so a test makes
  // that folder before it calls file() for a name inside it.
  History() { EXPECT_TRUE(history_root_marker(root)); }
  void file(const std::string& name) { std::ofstream(root / name) << "x"; }
  HistoryResult<PurgeResult> purge() { return purge_offline_history(root, "quv-driver", keys); }
};

TEST(HistoryPurge, DestroysTheKeyThenTheChunksAndState) {
  // No key, no "chunks" and no state file still count as success. The writer.lock that the purge
  // itself creates is not part of files_removed.
  History empty;
  auto nothing = empty.purge();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->keys_destroyed, 0u);
  EXPECT_EQ(nothing->files_removed, 0u);

  History h;
  h.secrets->put(h.service, std::string(32, 'k'));
  stdfs::create_directories(h.root / "chunks");
  h.file("chunks/1.cborseq");
  h.file("chunks/2.cborseq");
  h.file("state.json");
  auto purged = h.purge();
  ASSERT_TRUE(purged);
  EXPECT_EQ(purged->keys_destroyed, 1u);
  // Two chunks and state.json make three; the other state names are absent and add nothing.
  EXPECT_EQ(purged->files_removed, 3u);
  EXPECT_FALSE(h.secrets->holds(h.service));
  EXPECT_FALSE(stdfs::exists(h.root / "chunks/1.cborseq"));
  EXPECT_FALSE(stdfs::exists(h.root / "state.json"));
  EXPECT_TRUE(stdfs::exists(h.root / kRootMarker));
}

// What the history never writes into "chunks" stays there while the key and
// the chunks go; a root holding a stranger is not ours to empty: the root
// check refuses it before the key is touched.
TEST(HistoryPurge, LeavesStrangersInChunksAndRefusesThemInTheRoot) {
  struct Case {
    const char* stranger;  // a folder when it ends in '/'
    // False when the root check is expected to refuse the stranger, so the key and the chunk must
    // both survive.
    bool purged;
  } cases[] = {
      {"chunks/old.cborseq.bak", true},
      {"chunks/notes", true},
      {"chunks/x.cborseq/", true},
      {"notes.txt", false},
  };
  for (const auto& c : cases) {
    History h;
    h.secrets->put(h.service, std::string(32, 'k'));
    stdfs::create_directories(h.root / "chunks");
    h.file("chunks/1.cborseq");
    const std::string_view stranger = c.stranger;
    // The slash case makes a folder named like a chunk, which shows that the name alone does not
    // get an entry removed.
    if (stranger.ends_with('/')) {
      stdfs::create_directories(h.root / stranger);
    } else {
      h.file(c.stranger);
    }
    auto purged = h.purge();
    // Checked before the branch, since the stranger must survive a completed purge as well as a
    // refused one.
    EXPECT_TRUE(stdfs::exists(h.root / stranger)) << stranger;
    if (!c.purged) {
      ASSERT_FALSE(purged) << stranger;
      EXPECT_EQ(purged.error(), HealthCategory::storage_unavailable) << stranger;
      EXPECT_TRUE(h.secrets->holds(h.service)) << stranger;
      EXPECT_TRUE(stdfs::exists(h.root / "chunks/1.cborseq")) << stranger;
      continue;
    }
    ASSERT_TRUE(purged) << stranger;
    EXPECT_EQ(purged->keys_destroyed, 1u) << stranger;
    EXPECT_EQ(purged->files_removed, 1u) << stranger;
    EXPECT_FALSE(h.secrets->holds(h.service)) << stranger;
    EXPECT_FALSE(stdfs::exists(h.root / "chunks/1.cborseq")) << stranger;
  }
}

TEST(HistoryPurge, StopsAtTheFirstFailureAndLeavesTheRest) {
  struct Case {
    const char* name;
    std::function<void(History&)> arrange;
    HealthCategory failure;
    // True in all three cases: each failure comes at the lock or the keys, ahead of the file
    // removal.
    bool chunk_kept;
  } cases[] = {
      {"a writer holds the lock", [](History&) {}, HealthCategory::writer_stopped, true},
      {"the store is locked", [](History& h) { h.secrets->locked = true; }, HealthCategory::key_locked, true},
      {"the key reads back", [](History& h) { h.secrets->refuse_erase = true; }, HealthCategory::key_destroy_failed,
       true},
  };
  for (const auto& c : cases) {
    History h;
    h.secrets->put(h.service, std::string(32, 'k'));
    stdfs::create_directories(h.root / "chunks");
    h.file("chunks/1.cborseq");
    std::optional<HistoryResult<velmoran::proc::Fd>> writer;
    // Taken here and not in arrange because the descriptor must stay open while purge() runs;
    // `writer` holds it until the end of this round.
    if (c.failure == HealthCategory::writer_stopped) writer = acquire_writer_lock(h.root);
    c.arrange(h);
    auto purged = h.purge();
    ASSERT_FALSE(purged) << c.name;
    EXPECT_EQ(purged.error(), c.failure) << c.name;
    EXPECT_EQ(stdfs::exists(h.root / "chunks/1.cborseq"), c.chunk_kept) << c.name;
  }
}

}  // namespace
}  // namespace quv::history
