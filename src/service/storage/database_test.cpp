/*
 * Puts a store file into a given state, opens it with open_store and checks whether it is refused
 * or brought up to date. Most tests write the file in an inner scope, so that connection is closed
 * before the path is opened again. States that open_store would not leave behind are made through
 * a plain SQLite connection or by writing bytes into the file.
 */
#include "service/storage/database.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "service/storage/api_keys.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/storage_test_support.hpp"
#include "service/storage/threads.hpp"
#include "base/test_paths.hpp"

namespace velmoran::service::storage {
namespace {

// Gives each test its own folder path but does not create it: open_store has to make missing
// folders itself, and a test that writes the file by other means creates the folder first.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time apart; the removal clears
    // what an earlier run with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("store_test_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Names the tables and indexes that the schema declares, sorted. Indexes SQLite makes for keys
  // have no sql and drop out, as do the tables FTS5 keeps for itself under entries_fts_;
  // entries_fts has nothing after its name and stays.
  std::vector<std::string> tables(Store& store) {
    auto q = store.db.query(
        "SELECT name FROM sqlite_schema WHERE type IN ('table', 'index') AND name NOT LIKE 'sqlite_%' "
        "AND name NOT LIKE 'entries_fts_%' AND sql IS NOT NULL ORDER BY name");
    std::vector<std::string> out;
    while (q->step().value()) out.push_back(q->text(0).value());
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(StoreTest, NewFolderGetsEveryTableInWalWithPrivateModes) {
  auto path = dir_ / "deep" / "service.db";
  auto store = open_store(path);
  ASSERT_TRUE(store) << store.error().full();
  EXPECT_EQ(tables(*store),
            (std::vector<std::string>{"api_keys", "asks", "blobs", "entries", "entries_fts", "message_pins", "meta",
                                      "projects", "proxy_samples", "queued_messages", "running_threads", "threads",
                                      "threads_updated", "usage", "usage_at"}));
  // open_store does not check which mode SQLite settled on, so the test reads it back.
  auto mode = store->db.query("PRAGMA journal_mode");
  ASSERT_TRUE(mode->step().value());
  EXPECT_EQ(mode->text(0).value(), "wal");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "deep").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare exactly.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, ReopeningKeepsRowsTheIdAndAddsMissingTables) {
  auto path = dir_ / "service.db";
  std::string id;
  {
    auto store = open_store(path);
    ASSERT_TRUE(store);
    auto first = service_id(*store);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{32}"))) << *first;
    id = *first;
    ASSERT_TRUE(insert_api_key(*store, "laptop", hash_api_key("k"), 1));
    // Gives the second open a table to create again, while the key inserted above shows that
    // existing rows survive the schema being run once more.
    ASSERT_TRUE(store->db.exec("DROP TABLE proxy_samples"));
  }
  auto store = open_store(path);
  ASSERT_TRUE(store);
  // service_id draws a new random candidate at each call, but the insert ignores it when a row
  // exists, so equality shows that the stored id wins.
  EXPECT_EQ(service_id(*store), id);
  EXPECT_EQ(api_key_name(*store, hash_api_key("k")).value(), "laptop");
  EXPECT_EQ(tables(*store).size(), 15u);

  auto fresh = open_store(dir_ / "other.db");
  ASSERT_TRUE(fresh);
  EXPECT_NE(service_id(*fresh).value(), id);
}

TEST_F(StoreTest, OldFormatIsRefusedBeforeAnythingIsWritten) {
  auto path = dir_ / "service.db";
  {
    std::filesystem::create_directories(dir_);
    auto db = sqlite::Database::open(path.string());
    // The thinking_level column alone marks the old format, so this small table is enough to be
    // refused.
    ASSERT_TRUE(db->exec("CREATE TABLE threads (id TEXT PRIMARY KEY, thinking_level TEXT)"));
  }
  auto store = open_store(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().full(),
            path.string() + " is from Velmoran 0.0.9 or older: start Velmoran 0.0.10 on it once, which converts it");
  // Opened without open_store, which would refuse the file again and could not show what is in it.
  auto db = sqlite::Database::open(path.string());
  auto mode = db->query("PRAGMA journal_mode");
  ASSERT_TRUE(mode->step().value());
  // WAL mode is recorded in the file and outlasts the connection, so SQLite's default "delete"
  // shows that the refusal came before the mode was changed. The count below shows the same for
  // the schema.
  EXPECT_EQ(mode->text(0).value(), "delete");
  auto count = db->query("SELECT count(*) FROM sqlite_schema");
  ASSERT_TRUE(count->step().value());
  EXPECT_EQ(count->integer(0).value(), 2);  // the table and its key's index
}

// A file as the versions before the kept entry count wrote it, dumped by
// sqlite3: it opens, its counts are made once, and an older version that
// writes it afterwards keeps them right.
TEST_F(StoreTest, AFileWithoutEntryCountsListsItsCountsAndKeepsThem) {
  std::filesystem::create_directories(dir_);
  const auto path = dir_ / "service.db";
  {
    std::ifstream in(::velmoran::test_support::source_dir() + "/tests/fixtures/service_db_before_entry_counts.sql");
    std::stringstream dump;
    dump << in.rdbuf();
    auto db = sqlite::Database::open(path.string());
    ASSERT_TRUE(db->exec(dump.str()));
  }
  // Keeps the order load_threads returns, so the comparisons check the order of the list as well
  // as the counts. A failed load is reported and compared as an empty list.
  auto counts = [&](Store& store) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    auto threads = load_threads(store);
    EXPECT_TRUE(threads) << threads.error().full();
    for (auto& t : threads.value_or(std::vector<protocol::ThreadSummary>{})) out.emplace_back(t.id, t.entry_count);
    return out;
  };
  const std::vector<std::pair<std::string, std::uint64_t>> want{{"t-busy", 3}, {"t-one", 1}, {"t-empty", 0}};
  {
    auto store = open_store(path);
    ASSERT_TRUE(store) << store.error().full();
    EXPECT_EQ(counts(*store), want);
  }
  {
    // What an older version does to the file: it appends and deletes rows
    // of the log without a word about counts.
    auto db = sqlite::Database::open(path.string());
    // The triggers are stored in the file, so they also run for this plain connection: t-empty
    // goes from 0 to 1, t-one from 1 to 0, and t-busy stays at 3.
    ASSERT_TRUE(db->exec("INSERT INTO entries VALUES ('t-empty', 0, 'g0', NULL, 50, 'user', '{}');"
                         "DELETE FROM entries WHERE thread_id = 't-one'"));
  }
  // This open finds the entries_counted trigger and returns before counting anew, so the numbers
  // below are the triggers' work and not a recount.
  auto store = open_store(path);
  ASSERT_TRUE(store) << store.error().full();
  EXPECT_EQ(counts(*store), (std::vector<std::pair<std::string, std::uint64_t>>{
                                {"t-busy", 3}, {"t-one", 0}, {"t-empty", 1}}));
}

// A file whose full-text index was written with leaves of the default
// size: after it opens, its old segments are merged with new, smaller
// ones, and the index still finds every entry and checks whole.
TEST_F(StoreTest, AFileWithFullIndexLeavesKeepsFindingEverything) {
  const auto path = dir_ / "service.db";
  // Long texts, so one entry's segment spans several leaves.
  auto append_words = [](Store& store, std::string_view word, int from, int count) {
    for (int k = from; k < from + count; ++k) {
      std::string text = fmt::format("{}{:03}", word, k);
      // Each filler word holds both k and w, so no two are alike and the index has to store 150
      // more terms for every entry.
      for (int w = 0; w < 150; ++w) text += fmt::format(" filler{}x{}", k, w);
      const std::string thread = k % 2 == 0 ? "even" : "odd";
      auto appended = append_entry(store, thread, testing::entry(fmt::format("e{}", k), std::nullopt,
                                                                 testing::user_text(text)),
                                   1000 + k);
      ASSERT_TRUE(appended) << appended.error().full();
    }
  };
  {
    auto opened = open_store(path);
    ASSERT_TRUE(opened) << opened.error().full();
    // Without this row the index falls back to the default leaf size, and the next open_store
    // finds the setting missing and writes it again.
    ASSERT_TRUE(opened->db.exec("DELETE FROM entries_fts_config WHERE k = 'pgsz'"));
  }
  {
    // Opening through open_store would set the small leaves before the early entries are written,
    // so the Store is put together by hand.
    auto db = sqlite::Database::open(path.string());
    ASSERT_TRUE(db);
    Store before{std::move(*db)};
    ASSERT_TRUE(insert_thread(before, "even", "p", "/w", std::nullopt, std::nullopt, 1));
    ASSERT_TRUE(insert_thread(before, "odd", "p", "/w", std::nullopt, std::nullopt, 1));
    append_words(before, "early", 0, 30);
    // Guards the setup: blocks this long show that large leaves were written. Without them the
    // test could pass and never mix the two sizes.
    auto full = before.db.query("SELECT count(*) FROM entries_fts_data WHERE length(block) > 2000");
    ASSERT_TRUE(full->step().value());
    ASSERT_GT(full->integer(0).value(), 0);
  }
  auto store = open_store(path);
  ASSERT_TRUE(store) << store.error().full();
  // Entries 30 to 60 follow the early 0 to 29, which makes the 61 that the loop below looks up.
  append_words(*store, "late", 30, 31);

  for (int k = 0; k < 61; ++k) {
    // Each entry starts with a word of its own, such as early007 or late030, so exactly one hit is
    // right; the limit of 5 leaves room for a duplicate to show.
    auto hits = search_entries(*store, fmt::format("{}{:03}", k < 30 ? "early" : "late", k), 5);
    ASSERT_TRUE(hits) << hits.error().full();
    ASSERT_EQ(hits->size(), 1u) << k;
    EXPECT_EQ((*hits)[0].thread_id, k % 2 == 0 ? "even" : "odd") << k;
  }
  // An FTS5 command in the form of an insert: it adds no row and fails when the index is
  // inconsistent.
  EXPECT_TRUE(store->db.exec("INSERT INTO entries_fts (entries_fts) VALUES ('integrity-check')"));
}

TEST_F(StoreTest, NotADatabaseNamesThePath) {
  std::filesystem::create_directories(dir_);
  auto path = dir_ / "service.db";
  { std::FILE* f = std::fopen(path.c_str(), "w"); std::fputs("this is not sqlite, not at all, really\n", f); std::fclose(f); }
  auto store = open_store(path);
  ASSERT_FALSE(store);
  // The whole message is compared: a file that is no database gets the plain "open" error, without
  // the advice given for a damaged store.
  EXPECT_EQ(store.error().full(), "open " + path.string() + ": file is not a database");
}

// A damaged page is found when the file opens, not by the first request
// that reads it; the answer names the file and what to do.
TEST_F(StoreTest, ADamagedPageIsRefusedAtOpenWithWhatToDo) {
  // The table whose root page is overwritten, and the byte that fills the page.
  struct Case {
    std::string table;
    char fill;
  };
  for (const auto& [table, fill] : {Case{"threads", '\0'}, Case{"entries", '\xff'}}) {
    SCOPED_TRACE(table);
    // The case before left a damaged file at this path, which open_store would refuse during the
    // setup.
    std::filesystem::remove_all(dir_);
    auto path = dir_ / "service.db";
    std::int64_t page = 0;
    std::int64_t size = 0;
    {
      auto store = open_store(path);
      ASSERT_TRUE(store) << store.error().full();
      // The entries hold 40 times 300 bytes of json, 12,000 in all, which is more than one page of
      // SQLite's default 4096 bytes, so the root of that table leads to further pages.
      for (int i = 0; i < 40; ++i) {
        const std::string id = "t" + std::to_string(i);
        ASSERT_TRUE(store->db.execute("INSERT INTO threads (id, cwd, created_at, updated_at) VALUES (?1, '/', 1, 1)", id));
        ASSERT_TRUE(store->db.execute("INSERT INTO entries (thread_id, seq, id, at, kind, json) "
                                      "VALUES (?1, 0, 'e', 1, 'user', ?2)",
                                      id, std::string(300, 'x')));
      }
      auto root = store->db.query("SELECT rootpage FROM sqlite_schema WHERE name = ?1", table);
      ASSERT_TRUE(root && root->step().value());
      page = root->integer(0).value();
      auto bytes = store->db.query("PRAGMA page_size");
      ASSERT_TRUE(bytes && bytes->step().value());
      size = bytes->integer(0).value();
    }
    {
      // Opening for both reading and writing keeps the rest of the file. The store above must be
      // closed by now: closing the last connection moves the WAL into the main file, so no newer
      // copy of the page hides the damage.
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      // SQLite numbers pages from 1, so page 5 of 4096 bytes starts at offset 16384.
      file.seekp((page - 1) * size);
      const std::string garbage(static_cast<std::size_t>(size), fill);
      file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    // The schema page is intact, so the first query passes and reach_every_tree meets the damage,
    // after advise_on_damage has set the wording.
    auto store = open_store(path);
    ASSERT_FALSE(store);
    const std::string file = path.string();
    // Only the start and end are compared, which leaves SQLite's own finding between the
    // parentheses free to vary. The folder is expected without quotes, so its path must be one
    // that shell_quote leaves unchanged.
    EXPECT_TRUE(store.error().message.starts_with(file + " is damaged (")) << store.error().full();
    EXPECT_TRUE(store.error().message.ends_with(
        "): stop the service (or the desktop that runs it) and run `velmoran_service --data-dir " + dir_.string() +
        " recover`, which saves what it still holds in a new service.db and keeps the damaged file beside it, or put "
        "back a copy you kept"))
        << store.error().full();
  }
}

}  // namespace
}  // namespace velmoran::service::storage
