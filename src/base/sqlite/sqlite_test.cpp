/*
 * Drives Database and its statements against a real SQLite file and checks results, hooks and
 * error texts. The fixture opens a new file with one table, t, before a test and drops the
 * connection and its files afterwards. Tests reach SQL three ways: exec runs a script, execute
 * gives the number of rows changed, and query gives a statement to be stepped before its columns
 * are read. Failures come back as Result values, so a test checks the Result before it uses what
 * is inside.
 */
#include "base/sqlite/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velmoran::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes running in parallel off each other's
    // file.
    path_ = std::filesystem::temp_directory_path() /
            (std::string("sqlite_test_") + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    // A file left by an earlier run under the same process id would already hold t, and CREATE
    // TABLE would fail.
    std::filesystem::remove(path_);
    auto db = Database::open(path_.string());
    ASSERT_TRUE(db) << db.error().full();
    db_.emplace(std::move(*db));
    ASSERT_TRUE(db_->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL)"));
  }
  void TearDown() override {
    // The connection goes first, so nothing has the files open when they are removed.
    db_.reset();
    // The suffixes are those of SQLite's write-ahead log, shared memory and rollback journal;
    // removing a file that is absent is no error.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path_.string() + suffix);
  }
  std::filesystem::path path_;
  std::optional<Database> db_;
};

TEST_F(SqliteTest, BindsNumberedParametersAndReadsTypedColumns) {
  ASSERT_EQ(db_->execute("INSERT INTO t (id, name, score) VALUES (?1, ?2, ?3)", 1, "ann", 2.5), 1);
  ASSERT_EQ(db_->execute("INSERT INTO t (id, name, score) VALUES (?1, ?2, ?3)", 2, std::optional<std::string>(),
                         0.0),
            1);
  // Column indexes follow the SELECT list, not the table: name is 0 here although id is declared
  // first.
  auto q = db_->query("SELECT name, score, id FROM t WHERE id = ?1", 1);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->step(), true);
  EXPECT_EQ(q->text(0), "ann");
  EXPECT_EQ(q->real(1), 2.5);
  EXPECT_EQ(q->integer(2), 1);
  // Strict: a text column is not read as a number, nor a number as text.
  EXPECT_FALSE(q->integer(0));
  EXPECT_FALSE(q->text(2));
  EXPECT_EQ(q->step(), false);
}

TEST_F(SqliteTest, BlobsKeepEveryByteAndAreNoText) {
  // The explicit length keeps all four bytes; without it the string would end at the leading zero
  // byte and be empty.
  const std::string bytes("\0\xff\x01z", 4);
  ASSERT_TRUE(db_->exec("CREATE TABLE b (id INTEGER PRIMARY KEY, bytes BLOB)"));
  // Three rows tell apart a blob with data, a blob of no bytes and NULL, which must not read as an
  // empty blob.
  ASSERT_EQ(db_->execute("INSERT INTO b (id, bytes) VALUES (1, ?1), (2, ?2), (3, NULL)", Blob{bytes}, Blob{}), 3);
  auto q = db_->query("SELECT bytes FROM b ORDER BY id");
  ASSERT_TRUE(q);
  ASSERT_EQ(q->step(), true);
  EXPECT_EQ(q->blob(0), bytes);
  EXPECT_FALSE(q->text(0));
  ASSERT_EQ(q->step(), true);
  EXPECT_EQ(q->blob(0), "");
  ASSERT_EQ(q->step(), true);
  ASSERT_FALSE(q->blob(0));
  EXPECT_EQ(q->blob(0).error().message, "column 0 (bytes) holds null, not blob");
}

TEST_F(SqliteTest, RowHookHearsEveryRowATriggerIncludedAndTheFileIsNamed) {
  EXPECT_EQ(std::filesystem::path(db_->file_name()), path_);
  ASSERT_TRUE(db_->exec("CREATE TABLE log (n INTEGER); "
                        "CREATE TRIGGER t_log AFTER INSERT ON t BEGIN INSERT INTO log VALUES (NEW.id); END"));
  std::vector<std::pair<std::string, std::int64_t>> heard;
  db_->on_row_change([&](std::string_view table, std::int64_t row) { heard.emplace_back(table, row); });
  ASSERT_TRUE(db_->execute("INSERT INTO t (id, name) VALUES (7, 'a')"));
  ASSERT_TRUE(db_->execute("UPDATE t SET name = 'b' WHERE id = 7"));
  ASSERT_TRUE(db_->execute("DELETE FROM t WHERE id = 7"));
  // The insert gives t 7 and then the trigger's first row in log, rowid 1; the update and the
  // delete give t 7 once each.
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::int64_t>>{{"t", 7}, {"log", 1}, {"t", 7}, {"t", 7}}));
}

TEST_F(SqliteTest, CachedStatementIsResetForItsNextUse) {
  ASSERT_TRUE(db_->execute("INSERT INTO t (id, name) VALUES (1, 'a'), (2, 'b')"));
  // The third round goes back to id 1 after 2 was bound, so a binding left over from the round
  // before would show up as the wrong name.
  for (int id : {1, 2, 1}) {
    auto q = db_->query("SELECT name FROM t WHERE id = ?1", id);
    ASSERT_TRUE(q);
    ASSERT_EQ(q->step(), true);  // stopped after the first row; the next use starts over
    EXPECT_EQ(q->optional_text(0).value(), std::optional<std::string>(id == 1 ? "a" : "b"));
  }
}

TEST_F(SqliteTest, TheSameTextTwiceAtOnceGetsTwoStatements) {
  ASSERT_TRUE(db_->execute("INSERT INTO t (id, name) VALUES (1, 'a'), (2, 'b')"));
  constexpr std::string_view kSql = "SELECT id FROM t WHERE id >= ?1 ORDER BY id";
  auto outer = db_->query(kSql, 1);
  ASSERT_TRUE(outer);
  ASSERT_EQ(outer->step(), true);
  {
    // Were the statement shared, binding 2 here would restart the outer walk, which still has row
    // 2 to deliver.
    auto inner = db_->query(kSql, 2);
    ASSERT_TRUE(inner);
    ASSERT_EQ(inner->step(), true);
    EXPECT_EQ(inner->integer(0), 2);
  }
  ASSERT_EQ(outer->step(), true);  // the outer walk goes on undisturbed
  EXPECT_EQ(outer->integer(0), 2);
}

TEST_F(SqliteTest, FailuresCarrySqlitesMessageAndExtendedCode) {
  ASSERT_TRUE(db_->execute("INSERT INTO t (id) VALUES (1)"));
  auto dup = db_->execute("INSERT INTO t (id) VALUES (1)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.id");
  EXPECT_EQ(db_->extended_code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  // The syntax error already comes from query, before any step.
  auto bad = db_->query("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error");
}

TEST_F(SqliteTest, DamageMetByAnyStatementIsTheHooksError) {
  // Ids 1 to 200 with names of 200 characters make some 40,000 bytes, so the table spreads over
  // many 4096-byte pages and its last leaf is far from the first.
  ASSERT_TRUE(db_->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                           "INSERT INTO t (id, name) SELECT i, printf('%.200c', 'x') FROM n"));
  // Closing the connection makes the next one read its pages from the damaged file, not from a
  // cache.
  db_.reset();
  {
    // The last page is one of the table's leaves.
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(-4096, std::ios::end);
    const std::string garbage(4096, '\xff');
    // The stream is flushed and closed at the end of this block, before the file is opened again.
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  auto db = Database::open(path_.string());
  ASSERT_TRUE(db);
  db_.emplace(std::move(*db));
  db_->on_damage([](std::string_view message) { return Error("damaged: " + std::string(message)); });
  // Reading name row by row makes the scan walk the table's leaves until it meets the damaged one.
  auto rows = db_->query("SELECT name FROM t NOT INDEXED");
  ASSERT_TRUE(rows);
  // Starts as true to enter the loop, which ends on an error or on false after the last row; the
  // assertion below accepts only the error.
  Result<bool> row = true;
  while (row && *row) row = rows->step();
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().message, "damaged: database disk image is malformed");
  auto script = db_->exec("SELECT count(name) FROM t");
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().message, "damaged: database disk image is malformed");
  // Other failures stay SQLite's own.
  auto dup = db_->execute("INSERT INTO t (id) VALUES (1)");
  // Id 1 lies on the first leaf, which is intact, so the insert gets as far as the duplicate key.
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.id");
}

TEST_F(SqliteTest, AStatementGivenTooFewOrTooManyValuesDoesNotRun) {
  // The statements run while the array is being filled; the loop only looks at their outcomes.
  struct Case {
    Result<std::int64_t> ran;
    std::string_view error;
  } cases[] = {
      {db_->execute("INSERT INTO t (id, name) VALUES (?1, ?2)", 1), "the statement takes 2 parameters but was given 1"},
      {db_->execute("INSERT INTO t (id) VALUES (?1)", 1, "a"), "the statement takes 1 parameters but was given 2"},
      {db_->execute("INSERT INTO t (id) VALUES (2)", 2), "the statement takes 0 parameters but was given 1"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.ran);
    EXPECT_EQ(c.ran.error().message, c.error);
  }
  auto rows = db_->query("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->step(), true);
  // The count shows that none ran: the third statement has no parameters and would have added row
  // 2 by itself.
  EXPECT_EQ(rows->integer(0), 0);
}

TEST_F(SqliteTest, WriterWaitsForTheBusyTimeoutThenFails) {
  auto other = Database::open(path_.string(), {.create = false, .busy_timeout_ms = 50});
  ASSERT_TRUE(other);
  // IMMEDIATE takes the write lock at once, without a write, so the other connection is blocked
  // from its first insert.
  ASSERT_TRUE(db_->exec("BEGIN IMMEDIATE"));
  auto blocked = other->execute("INSERT INTO t (id) VALUES (9)");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "database is locked");
  EXPECT_EQ(other->extended_code(), SQLITE_BUSY);
  ASSERT_TRUE(db_->exec("COMMIT"));
}

}  // namespace
}  // namespace velmoran::sqlite
