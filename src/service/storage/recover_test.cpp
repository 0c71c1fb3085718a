/*
 * Damages a real store file one page at a time, recovers it, and compares the saved store with
 * what the damage should have cost. The fixture writes the store and records its entries in all_;
 * each case then picks a page through dbstat, overwrites it and returns the entries that go with
 * it. The rest of all_ must turn up in the saved file, in its search index and in its threads'
 * counts. A second test covers only the moving of files, with plain text standing in for the
 * companions and the saved store.
 */
#include "service/storage/recover.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/test_support.hpp"
#include "service/storage/database.hpp"

namespace velmoran::service::storage {
namespace {

using Row = std::pair<std::string, std::int64_t>;  // an entry: its thread and seq

// Reads the first two columns of each row, so the SQL must select at least two. A value that does
// not read as text is read as an integer and given in decimal.
std::vector<std::vector<std::string>> rows_of(sqlite::Database& db, const std::string& sql) {
  auto q = db.query(sql);
  EXPECT_TRUE(q) << sql;
  std::vector<std::vector<std::string>> out;
  while (q && q->step().value_or(false)) {
    std::vector<std::string> row;
    for (int i = 0; i < 2; ++i) {
      auto text = q->text(i);
      row.push_back(text ? *text : std::to_string(q->integer(i).value_or(-1)));
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Eight threads of four entries, one of them long enough to run onto pages
// of its own; then one page of the file is damaged.
class RecoverTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto store = open_store(path());
    ASSERT_TRUE(store) << store.error().full();
    for (int t = 0; t < 8; ++t) {
      const std::string id = fmt::format("t{}", t);
      // The id is stored as the name too, which lets the test check a thread's name against its
      // id.
      ASSERT_TRUE(store->db.execute("INSERT INTO threads (id, name, cwd, created_at, updated_at) "
                                    "VALUES (?1, ?1, '/', ?2, ?2)",
                                    id, t));
      for (int seq = 0; seq < 4; ++seq) {
        // 10000 characters cannot fit a page of 4096 bytes, so entry 2 of t3 gets overflow pages;
        // those of 900 share leaves.
        const std::size_t length = t == 3 && seq == 2 ? 10000 : 900;
        const std::string json = fmt::format(R"({{"type":"user","content":[{{"type":"text","text":"word{} {}"}}]}})",
                                             seq, std::string(length, 'x'));
        ASSERT_TRUE(store->db.execute("INSERT INTO entries (thread_id, seq, id, at, kind, json) "
                                      "VALUES (?1, ?2, ?3, 1, 'user', ?4)",
                                      id, seq, fmt::format("e{}", seq), json));
        all_.insert({id, seq});
      }
    }
  }

  [[nodiscard]] std::filesystem::path path() const { return dir_.path() / "service.db"; }

  // The pages of `name` of one type, in key order, with their cells.
  std::vector<std::pair<std::int64_t, std::int64_t>> pages(const std::string& name, const std::string& type) {
    auto db = sqlite::Database::open(path().string());
    EXPECT_TRUE(db);
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    // In key order the cells of the leaves count off the rows, which is what turns a leaf into an
    // offset for entries_at.
    for (const auto& r : rows_of(*db, fmt::format("SELECT pageno, ncell FROM dbstat WHERE name = '{}' AND "
                                                  "pagetype = '{}' ORDER BY path",
                                                  name, type))) {
      out.emplace_back(std::stoll(r[0]), std::stoll(r[1]));
    }
    return out;
  }

  // The entries, in key order, from `offset` on.
  std::set<Row> entries_at(std::int64_t offset, std::int64_t count) {
    auto db = sqlite::Database::open(path().string());
    std::set<Row> out;
    for (const auto& r : rows_of(*db, fmt::format("SELECT thread_id, seq FROM entries ORDER BY rowid LIMIT {} OFFSET {}",
                                                  count, offset))) {
      out.insert({r[0], std::stoll(r[1])});
    }
    return out;
  }

  void damage(std::int64_t page) {
    std::fstream file(path(), std::ios::in | std::ios::out | std::ios::binary);
    // Pages are numbered from 1: page 3 starts at byte 8192. The 4096 must match the store's page
    // size, or the garbage would straddle pages.
    file.seekp((page - 1) * 4096);
    const std::string garbage(4096, '\xff');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  test_support::TempDir dir_{"recover-XXXXXX"};
  std::set<Row> all_;
};

// Each kind of damage loses what lies on the damaged page alone; what is
// saved checks whole, is found by search, and counts its entries.
TEST_F(RecoverTest, SavesEveryRowThatReadsPastEachKindOfDamage) {
  struct Case {
    const char* name;
    // Damages the file; gives the entries that are lost with it.
    std::function<std::set<Row>(RecoverTest&)> damage;
    // Whether the recovery must report damage, which can be so with no entry lost.
    bool damaged = true;
  };
  const std::vector<Case> cases{
      {"nothing", [](RecoverTest&) { return std::set<Row>{}; }, false},
      {"a leaf of entries amid the others",
       [](RecoverTest& t) {
         const auto leaves = t.pages("entries", "leaf");
         // With leaves of 4, 4 and 3 cells, the middle one is at index 1, and its rows are the 4
         // from offset 4 on.
         const std::size_t at = leaves.size() / 2;
         std::int64_t offset = 0;
         for (std::size_t i = 0; i < at; ++i) offset += leaves[i].second;
         // Read before the damage is done, since this query needs the very page that is about to
         // go.
         auto lost = t.entries_at(offset, leaves[at].second);
         t.damage(leaves[at].first);
         return lost;
       }},
      {"the first page a long entry runs onto",
       [](RecoverTest& t) {
         // The row's rowid lies on its leaf and still reads; only its long value fails. The
         // chunk's copy fails as a whole, and copying row by row then loses this one entry.
         t.damage(t.pages("entries", "overflow").at(0).first);
         return std::set<Row>{{"t3", 2}};
       }},
      {"the first page of entries, their root",
       [](RecoverTest& t) {
         // Every leaf is reached through the root, so no entry can be read, while the threads, in
         // a table of their own, are all saved.
         t.damage(t.pages("entries", "internal").at(0).first);
         return t.all_;
       }},
      {"an index alone", [](RecoverTest& t) {
         // Rows are copied without the use of indexes, so none is lost; the damage shows only in
         // the quick_check made when every table read whole.
         t.damage(t.pages("threads_updated", "leaf").at(0).first);
         return std::set<Row>{};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // Each case needs a fresh store: the last one's damage and its saved.db must be gone, and all_
    // emptied, before SetUp fills both again.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    all_.clear();
    SetUp();
    const auto lost = c.damage(*this);
    const auto to = dir_.path() / "saved.db";
    std::vector<std::string> told;
    auto saved = recover_store(path(), to, [&](const SavedTable& table, bool done) {
      if (done) told.push_back(table.name);
    });
    ASSERT_TRUE(saved) << saved.error().full();
    EXPECT_EQ(saved->damaged, c.damaged);
    EXPECT_EQ(saved->threads, 8u);
    // Tables are told in the order of the new store's schema, and one without rows is told as done
    // too.
    EXPECT_EQ(told.front(), "projects");
    // Checked before the saved store is opened below, as opening it may make a -wal again.
    EXPECT_FALSE(std::filesystem::exists(to.string() + "-wal"));

    std::set<Row> expected;
    std::set<std::string> broken;
    for (const auto& row : all_) {
      if (lost.contains(row)) {
        // One lost entry is enough to make its thread a part thread; a damaged leaf may touch more
        // than one.
        broken.insert(row.first);
      } else {
        expected.insert(row);
      }
    }
    std::set<std::string> part;
    for (const auto& thread : saved->part_threads) {
      part.insert(thread.id);
      // The count the damaged file kept for the thread, set aside before the entries were copied
      // and counted anew.
      EXPECT_EQ(thread.had, 4u);
      EXPECT_EQ(thread.name, thread.id);
    }
    EXPECT_EQ(part, broken);

    auto store = open_store(to);
    ASSERT_TRUE(store) << store.error().full();
    std::set<Row> kept;
    for (const auto& r : rows_of(store->db, "SELECT thread_id, seq FROM entries")) kept.insert({r[0], std::stoll(r[1])});
    EXPECT_EQ(kept, expected);
    // Index rows and summed thread counts must both equal the entries saved: 32 with nothing
    // damaged, 0 with the root gone. The sum is 0 there, not null, because the eight threads
    // remain.
    const auto counted = rows_of(store->db, "SELECT count(*), (SELECT sum(entry_count) FROM threads) FROM entries_fts");
    const std::string saved_entries = std::to_string(expected.size());
    EXPECT_EQ(counted, (std::vector<std::vector<std::string>>{{saved_entries, saved_entries}}));
  }
}

// The damaged file goes aside with its -wal and -shm, under a name no file
// has, and the saved one takes its place.
TEST_F(RecoverTest, TheDamagedFileGoesAsideWithItsCompanions) {
  const auto saved = dir_.path() / "saved.db";
  // Each file holds its own name as text, so its content tells where it came from after the moves.
  // The name the damaged store would get first is taken here.
  for (const char* name : {"service.db-wal", "service.db-shm", "service.db.damaged-20270102-094233", "saved.db"}) {
    std::ofstream(dir_.path() / name) << name;
  }
  // Whole seconds of this time, in UTC, give the name taken above, so the count goes on to 2.
  auto kept = put_saved_in_place(saved, path(), 1798882953000);
  ASSERT_TRUE(kept) << kept.error().full();
  EXPECT_EQ(*kept, dir_.path() / "service.db.damaged-20270102-094233-2");
  for (const char* end : {"-wal", "-shm"}) {
    std::ifstream moved(kept->string() + end);
    std::string text;
    moved >> text;
    EXPECT_EQ(text, std::string("service.db") + end);
  }
  std::ifstream in_place(path());
  std::string text;
  in_place >> text;
  EXPECT_EQ(text, "saved.db");
  // The moved -wal and -shm share the prefix but are left out. The name without a count sorts
  // first, being the start of the other.
  EXPECT_EQ(kept_damaged(path()),
            (std::vector<std::filesystem::path>{dir_.path() / "service.db.damaged-20270102-094233", *kept}));
}

}  // namespace
}  // namespace velmoran::service::storage
