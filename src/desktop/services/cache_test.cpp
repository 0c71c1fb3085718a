/*
 * Runs the desktop's cache against real database files in temporary folders and checks each step
 * twice: through the cache's own reads, and through the sqlite3 program as a second connection to
 * the same file. The second connection also plants rows the cache would not write itself, such as
 * broken JSON, wrong column types or a trigger that refuses a row. Row change counts show what a
 * write really touched, which matters because the cache remembers in memory the thread lists and
 * draft images it last wrote. Opening the file again drops that memory and keeps the rows, so it
 * stands for a restart. Tests that go through host frames move the cache into a SharedCache first
 * and from then on reach it only under its lock.
 */
#include "desktop/services/cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <latch>
#include <set>
#include <thread>

#include "base/digest.hpp"
#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "base/text.hpp"
#include "protocol/text_limits.hpp"

namespace velmoran::desktop::services {
namespace {

namespace stdfs = std::filesystem;
using protocol::ThreadSummary;

// Fills only a few fields and leaves the rest at their defaults. Tests set updated_at where order
// or age matters: thread lists read newest first, and marks left by older desktops are weighed
// against it.
ThreadSummary thread(std::string id, std::int64_t updated_at = 2) {
  ThreadSummary t;
  t.id = std::move(id);
  t.cwd = "/srv/app";
  t.created_at = 1;
  t.updated_at = updated_at;
  return t;
}

// What the sqlite3 program says of the file: a second reader, as a user would look.
std::string sqlite3(const stdfs::path& db, const std::string& sql) {
  // The cache usually still has its own connection open on the file, so the program waits up to
  // 5000 ms for a lock instead of failing at once. A statement that returns no rows prints
  // nothing, which is why callers compare with "" to learn that an INSERT or UPDATE went through.
  auto run = proc::run_capture({"sqlite3", "-cmd", ".timeout 5000", db.string(), sql}, std::chrono::seconds(30));
  // A failure comes back as text, not as an assertion, so the caller's comparison fails and shows
  // the reason. The first case is a program that did not run, the second one that ran and refused
  // the SQL.
  if (!run || run->exit_code != 0) return "sqlite3 failed: " + (run ? run->error : run.error().full());
  return run->output;
}

// Gives each test a cache on a new file. Members are destroyed in reverse order, so the cache
// closes its connection before the folder that holds the file goes.
class Cache : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    // The old connection closes before the next one opens, so a second call sees just what reached
    // the file and none of the lists, frames or images remembered by the run before.
    cache_.reset();
    auto opened = open_cache(path_);
    // A failed assertion leaves only this function. In SetUp that keeps the test body from
    // running; after a later call cache_ is simply empty.
    ASSERT_TRUE(opened) << opened.error().full();
    cache_.emplace(std::move(*opened));
  }
  // The rows each statement of `f` inserts, updates or deletes in `table`.
  template <class F>
  std::size_t rows_touched(std::string_view table, F f) {
    // Counts rows of the named table alone. A row that is deleted and inserted again counts twice,
    // so replacing a list of two rows gives 4.
    std::size_t touched = 0;
    cache_->database().on_row_change([&](std::string_view t, std::int64_t) { touched += t == table; });
    f();
    // The callback above refers to the local counter, so it has to be replaced before this
    // function returns; a later write would otherwise add to a variable that is gone.
    cache_->database().on_row_change([](std::string_view, std::int64_t) {});
    return touched;
  }
  test_support::TempDir dir_;
  stdfs::path path_ = dir_.path() / "desktop.db";
  std::optional<DesktopCache> cache_;
};

// The expected lists fix the order in which tables and columns are made as well as their names. A
// new table or column has to be added here and, for threads, to the count of 21 columns checked
// after two openings at once.
TEST_F(Cache, ANewFileHasEveryTableTheOwnersAloneAndOpensAgainUnchanged) {
  EXPECT_EQ(sqlite3(path_, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            "projects\nlinks\nproject_names\nthreads\ntranscript\nmodels\noutbox\nblobs\nseen\nsnoozed\npinned\nkv\n"
            "drafts\ndraft_images\n");
  const std::string columns =
      "host\nid\nproject_id\ncwd\nname\nmodel\nthinking_level\ncreated_at\nupdated_at\nentry_count\nlast_run_ms\n"
      "archived\nworkspace\nparent_id\nsnoozed\nprompted_at\npinned\nseen_at\npinned_entries\nspend\nforked_from\n";
  EXPECT_EQ(sqlite3(path_, "SELECT name FROM pragma_table_info('threads')"), columns);
  EXPECT_EQ(sqlite3(path_, "PRAGMA journal_mode"), "wal\n");
  // With the write-ahead log a fresh write lies in the -wal file while the connection is open, so
  // the companion files need the same owner-only mode as the database. Writing first makes sure
  // that they exist.
  ASSERT_TRUE(cache_->kv_set("k", "v"));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((path_.string() + suffix).c_str(), &st), 0) << suffix;
    // The mask drops the file type bits and keeps the permissions: 0600 is read and write for the
    // owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
  // Opening a file that is already up to date runs the same schema step again; it must neither add
  // a column twice nor lose the key just set.
  open();
  EXPECT_EQ(sqlite3(path_, "SELECT name FROM pragma_table_info('threads')"), columns);
  EXPECT_EQ(cache_->kv_get("k"), "v");
  EXPECT_EQ(cache_->kv_get("never"), std::nullopt);
  ASSERT_TRUE(cache_->kv_delete("k"));
  EXPECT_EQ(cache_->kv_get("k"), std::nullopt);
}

// The older table has 13 columns, spend among them, and opening appends the other eight at its
// end. So spend stands thirteenth here but second to last in a new file: the order differs between
// files, and code that reads or writes rows has to name its columns.
TEST(CacheFile, AnOlderThreadsTableGainsTheNineColumnsWithTheirDefaults) {
  test_support::TempDir dir;
  const auto path = dir.path() / "desktop.db";
  ASSERT_EQ(sqlite3(path,
                    "CREATE TABLE threads (host TEXT NOT NULL, id TEXT NOT NULL, project_id TEXT, cwd TEXT NOT NULL, "
                    "name TEXT, model TEXT, thinking_level TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT "
                    "NULL, entry_count INTEGER NOT NULL, last_run_ms INTEGER, archived INTEGER NOT NULL DEFAULT 0, "
                    "spend TEXT, PRIMARY KEY (host, id));"
                    "INSERT INTO threads (host, id, cwd, created_at, updated_at, entry_count) VALUES ('h','t','/',1,2,0)"),
            "");
  ASSERT_TRUE(open_cache(path));
  EXPECT_EQ(sqlite3(path, "SELECT group_concat(name, ' ') FROM pragma_table_info('threads')"),
            "host id project_id cwd name model thinking_level created_at updated_at entry_count last_run_ms archived "
            "spend workspace parent_id snoozed prompted_at pinned seen_at pinned_entries forked_from\n");
  // The program prints NULL as an empty field, so quote() is what tells it from an empty text. The
  // existing row gets 0 for the two flags and NULL for the others.
  EXPECT_EQ(sqlite3(path, "SELECT quote(workspace), snoozed, pinned, quote(seen_at), quote(forked_from) FROM threads"),
            "NULL|0|0|NULL|NULL\n");
}

// Two processes or threads may meet on a file that does not exist yet. Whichever comes second must
// wait for or accept the tables of the first, not fail on them. One round seldom hits the narrow
// moment, hence 40 rounds, each with a new file.
TEST(CacheFile, TwoOpenersOfANewFileAtOnceBothGetTheWholeSchema) {
  for (int round = 0; round < 40; ++round) {
    test_support::TempDir dir;
    const auto path = dir.path() / "desktop.db";
    // Each thread writes only its own element, so no lock is needed, and the assertions stay on
    // the test's own thread.
    std::array<std::string, 2> failures;
    // Both threads block here until the second arrives, which brings their calls to open_cache as
    // close together as possible.
    std::latch start(2);
    const auto open = [&](std::size_t i) {
      start.arrive_and_wait();
      if (auto opened = open_cache(path); !opened) failures[i] = opened.error().full();
    };
    {
      // The end of this block joins both threads, so the failures are complete before they are
      // read.
      std::jthread first(open, 0), second(open, 1);
    }
    ASSERT_EQ(failures, (std::array<std::string, 2>{})) << "round " << round;
    ASSERT_EQ(sqlite3(path, "SELECT count(*) FROM pragma_table_info('threads')"), "21\n") << "round " << round;
  }
}

// What stands at the path is neither removed nor replaced; the caller gets an error and decides.
TEST(CacheFile, AFolderInItsPlaceCannotBeOpened) {
  test_support::TempDir dir;
  stdfs::create_directory(dir.path() / "desktop.db");
  EXPECT_FALSE(open_cache(dir.path() / "desktop.db"));
}

// Follows one host's list through its life in a run: first write, repeat, change, removal and
// failure. The counts rest on the list remembered since the last successful write, not on a
// comparison with the rows in the file.
TEST_F(Cache, ThreadListsAreWrittenAsDeltas) {
  std::vector<ThreadSummary> list{thread("a"), thread("b"), thread("c")};
  EXPECT_EQ(rows_touched("threads", [&] { ASSERT_TRUE(cache_->write_threads("h", list)); }), 3u);
  // The list equals the one remembered, so no row is written, not even with the same content.
  EXPECT_EQ(rows_touched("threads", [&] { ASSERT_TRUE(cache_->write_threads("h", list)); }), 0u);
  // A field the table does not keep still counts as a change of the row.
  list[1].running_since = 5;
  EXPECT_EQ(rows_touched("threads", [&] { ASSERT_TRUE(cache_->write_threads("h", list)); }), 1u);

  // A thread that leaves takes its transcript and draft with it.
  ASSERT_TRUE(cache_->upsert_entry("h", "c", protocol::Entry{1, "e1", {}, 1, protocol::body::User{}}));
  // The transcript row of host 'other' has the same thread id. It must survive, which shows that
  // the removal goes by host and id together: the counts below end as 0|0|0|1.
  ASSERT_EQ(sqlite3(path_, "INSERT INTO drafts VALUES ('h','c','x',0,0,0); INSERT INTO draft_images VALUES "
                           "('h','c',1,'image/png',x'00'); INSERT INTO transcript VALUES ('other','c',1,'{}')"),
            "");
  list.pop_back();
  ASSERT_TRUE(cache_->write_threads("h", list));
  EXPECT_EQ(sqlite3(path_, "SELECT (SELECT count(*) FROM transcript WHERE host = 'h'), (SELECT count(*) FROM drafts), "
                           "(SELECT count(*) FROM draft_images), (SELECT count(*) FROM transcript)"),
            "0|0|0|1\n");

  // A failed write forgets the list: the next replaces every row.
  auto broken = list;
  broken.push_back(thread("bad"));
  broken.back().cwd = std::string("\0", 1);
  // The database itself refuses the row by its id. The rest of the list is what was written last,
  // so the new thread is the sole reason for the failure.
  ASSERT_EQ(sqlite3(path_, "CREATE TRIGGER no_bad BEFORE INSERT ON threads WHEN NEW.id = 'bad' BEGIN "
                           "SELECT RAISE(ABORT, 'refused'); END"),
            "");
  ASSERT_FALSE(cache_->write_threads("h", broken));
  // The same list was the last one written with success, so a kept memory would give 0 here. After
  // a failure the cache cannot rely on that memory: it deletes a and b and inserts both, which
  // makes 4.
  EXPECT_EQ(rows_touched("threads", [&] { ASSERT_TRUE(cache_->write_threads("h", list)); }), 2u + 2u);
  auto read = cache_->read_threads("h");
  ASSERT_TRUE(read) << read.error().full();
  ASSERT_EQ(read->size(), 2u);
}

// Covers the columns that hold JSON as well as the plain ones, since both have to survive the way
// to the file and back.
TEST_F(Cache, ThreadRowsReadBackWithTheirStoredFields) {
  ThreadSummary t = thread("t", 9);
  t.project_id = "p";
  t.name = "name";
  t.effort = "high";
  t.archived = true;
  t.pinned_entries = {"e1", "e2"};
  t.spend = {3, 4, 1, 0.25};
  t.forked_from = protocol::ForkedFrom{"f", "e"};
  t.running_since = 7;  // not stored
  t.jobs = 2;           // not stored
  // The newer thread is given last, with updated_at 9 against 1, so finding it in front shows that
  // the read sorts and does not return rows in the order written.
  ASSERT_TRUE(cache_->write_threads("h", {thread("older", 1), t}));
  // The text itself is compared because it outlives the run: rows written in this form have to
  // stay readable for later runs.
  EXPECT_EQ(sqlite3(path_, "SELECT pinned_entries, spend, forked_from FROM threads WHERE id = 't'"),
            R"(["e1","e2"]|{"input":3,"output":4,"cached":1,"cost":0.25}|{"thread_id":"f","entry_id":"e"})"
            "\n");
  auto read = cache_->read_threads("h");
  ASSERT_TRUE(read) << read.error().full();
  ASSERT_EQ(read->size(), 2u);
  // Fields without a column come back as their defaults, so a list shown at start claims no
  // running thread and no jobs until the host speaks.
  ThreadSummary expected = t;
  expected.running_since.reset();
  expected.jobs = 0;
  EXPECT_EQ(read->front(), expected) << "newest first";
}

// Two degrees of strictness meet in one row. A JSON column that does not parse costs only its own
// value, while a column of the wrong type or with broken UTF-8 fails the read.
TEST_F(Cache, RowsOfAnotherShapeFailTheReadAndBadJsonColumnsReadAsEmpty) {
  ASSERT_TRUE(cache_->write_threads("h", {thread("t")}));
  struct Case {
    std::string sql;
    std::string error;  // empty: it reads
  };
  // The cases run in order on the same row, each on top of what the last left: the bad JSON of the
  // second is still there in the third, and the fifth sets archived back to 0 so that its error
  // can come from cwd alone. The column number in a message is not the place in the table, where
  // cwd is the fourth; it follows the read's own column list.
  const Case cases[] = {
      {"UPDATE threads SET spend = '{}', pinned_entries = 'null', forked_from = NULL", ""},
      {"UPDATE threads SET spend = 'not json', pinned_entries = '[1]', forked_from = '{\"thread_id\":1}'", ""},
      {"UPDATE threads SET archived = 2", ""},
      // The column's integer affinity keeps "1" a number; a word stays text.
      {"UPDATE threads SET archived = 'yes'", "column 9 (archived) holds text, not integer"},
      {"UPDATE threads SET archived = 0, cwd = CAST(x'ff' AS TEXT)", "column 2 holds text that is not UTF-8"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(sqlite3(path_, c.sql), "") << c.sql;
    auto read = cache_->read_threads("h");
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.sql << ": " << read.error().full();
      EXPECT_EQ(read->front().spend, protocol::Spend{}) << c.sql;
      EXPECT_TRUE(read->front().pinned_entries.empty()) << c.sql;
      EXPECT_FALSE(read->front().forked_from) << c.sql;
    } else {
      ASSERT_FALSE(read) << c.sql;
      EXPECT_EQ(read.error().full(), c.error);
    }
  }
  // One bad row of ten fails the whole list.
  ASSERT_EQ(sqlite3(path_, "DELETE FROM threads; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                           "i < 10) INSERT INTO threads (host, id, cwd, created_at, updated_at, entry_count) SELECT "
                           "'h', 't' || i, '/', 1, 20 - i, 0 FROM n; UPDATE threads SET cwd = x'2f' WHERE id = 't10'"),
            "");
  auto read = cache_->read_threads("h");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().full(), "column 2 (cwd) holds blob, not text");
}

// read_threads turns a spend that fails here into an empty one, so the difference between absent
// and malformed shows only when the function is called directly. Members it does not know are
// passed over, whatever they hold.
TEST(CacheSpend, MembersMayBeAbsentButNotNullOrOfAnotherType) {
  struct Case {
    std::string_view text;
    std::optional<protocol::Spend> want;  // none: the read fails
  };
  const Case cases[] = {
      {R"({"cost":1.5})", protocol::Spend{0, 0, 0, 1.5}},
      {"{}", protocol::Spend{}},
      {R"({"input":3,"output":2,"cached":1,"cost":0,"other":[null]})", protocol::Spend{3, 2, 1, 0}},
      {R"({"input":null})", std::nullopt},
      {R"({"input":-1})", std::nullopt},
      {R"({"cost":"1"})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = read_spend(c.text);
    // Checks first that the read succeeded or failed as expected. Values are compared only where
    // both sides have one, as there is nothing to compare after a failure.
    EXPECT_EQ(read.has_value(), c.want.has_value()) << c.text;
    if (read && c.want) {
      EXPECT_EQ(*read, *c.want) << c.text;
    }
  }
}

TEST_F(Cache, AThreadListSentAgainUnchangedIsTheLastOnesCopyUntilItsRowsAreWrittenOtherwise) {
  // The fixture's own cache is moved from here on, so the rest of the test goes through the shared
  // one.
  SharedCache shared(std::move(*cache_));
  using Threads = protocol::ServerMessage::Threads;
  // The three rows are the same in each frame, so two frames differ only in reply_to and a
  // difference in behaviour comes from that.
  const auto frame = [](std::optional<std::uint64_t> reply_to) {
    return protocol::serialize_server_message(Threads{reply_to, {thread("a"), thread("b"), thread("c")}});
  };
  // Asks the table, not the message, which of the host's threads are held.
  const auto ids = [&] {
    auto rows = shared.with([](DesktopCache& c) { return c.read_threads("h"); });
    std::set<std::string> out;
    for (const auto& t : rows.value()) out.insert(t.id);
    return out;
  };
  std::size_t touched = 0;
  shared.with([&](DesktopCache& c) {
    c.database().on_row_change([&](std::string_view table, std::int64_t) { touched += table == "threads"; });
  });
  // The counter starts at 0 for each frame, so touched afterwards tells what this one frame wrote
  // to the threads table.
  const auto take = [&](const std::string& text) {
    touched = 0;
    auto taken = take_host_frame(shared, "h", text);
    EXPECT_TRUE(taken.cached) << taken.cached.error().full();
    return std::move(taken.message).value();
  };

  const auto first = take(frame(0));
  EXPECT_EQ(touched, 3u);
  EXPECT_EQ(take(frame(0)), first);
  EXPECT_EQ(touched, 0u);
  // Another reply_to is another text: read, with its own reply_to, and no row changed.
  EXPECT_EQ(std::get<Threads>(take(frame(7))).reply_to, 7u);
  // This second time the frame is a repeat and its message is built from what was kept. The number
  // has to be 7, the one kept with this text, not the 0 of the first frame.
  EXPECT_EQ(std::get<Threads>(take(frame(7))).reply_to, 7u);

  // A thread written since is not in the list: the same text again takes it away.
  ASSERT_TRUE(shared.with([](DesktopCache& c) {
    // This write comes without a frame, so the frame kept for the host no longer describes its
    // rows. Were it still taken as a repeat, "new" would stay in the table.
    return c.write_threads("h", {thread("new"), thread("a"), thread("b"), thread("c")});
  }));
  const std::set<std::string> listed{"a", "b", "c"};
  EXPECT_EQ(ids().size(), 4u);
  take(frame(7));
  EXPECT_EQ(ids(), listed);
  // Rows deleted for the host are written again.
  ASSERT_TRUE(shared.with([](DesktopCache& c) { return c.delete_host_rows("h"); }));
  // Deleting the host's rows has to drop both the remembered list and its frame. If either stayed,
  // the same text would write nothing and the table would remain empty.
  take(frame(7));
  EXPECT_EQ(touched, 3u);
  EXPECT_EQ(ids(), listed);
  // Another host's list is its own.
  touched = 0;
  // The text is the one just taken for "h", so a lookup that left out the host would take it for a
  // repeat and write no row.
  ASSERT_TRUE(take_host_frame(shared, "other", frame(7)).cached);
  EXPECT_EQ(touched, 3u);
}

// A push that differs from the one before is taken in whole: what is
// stored, read back and handed on is what a fresh cache makes of it alone.
TEST_F(Cache, AChangedPushAfterAnotherIsTakenAsAFreshCacheTakesIt) {
  using Threads = protocol::ServerMessage::Threads;
  // Each row has a name, a pinned entry and a spend, so an unchanged row that lost one of its
  // columns on the way would show in the comparison.
  std::vector<ThreadSummary> base;
  for (const char* id : {"a", "b", "c", "d"}) {
    ThreadSummary t = thread(id, 10);
    t.name = std::string("thread ") + id;
    t.pinned_entries = {"e1"};
    t.spend = {1, 2, 3, 0.5};
    base.push_back(std::move(t));
  }
  struct Case {
    std::string_view what;
    std::function<void(Threads&)> change;
  };
  // Each change reaches the cache through another path: a plain column, a JSON column, no column
  // at all, fewer rows, more rows, another order, or only another text around the same rows.
  const std::vector<Case> cases{
      {"one row's field", [](Threads& m) { m.threads[1].name = "renamed"; }},
      {"one row's json column", [](Threads& m) { m.threads[2].pinned_entries.push_back("e2"); }},
      {"a field the table does not keep", [](Threads& m) { m.threads[0].running_since = 5; }},
      {"one row removed", [](Threads& m) { m.threads.erase(m.threads.begin() + 2); }},
      {"the last row removed", [](Threads& m) { m.threads.pop_back(); }},
      {"reordered", [](Threads& m) { std::ranges::reverse(m.threads); }},
      {"one row added", [](Threads& m) { m.threads.insert(m.threads.begin() + 1, thread("new", 11)); }},
      {"one replaced by another id", [](Threads& m) { m.threads[3] = thread("other", 3); }},
      {"emptied", [](Threads& m) { m.threads.clear(); }},
      {"another reply_to", [](Threads& m) { m.reply_to = 9; }},
  };
  for (const auto& c : cases) {
    // Starts from a new copy of base, so the cases do not add up.
    Threads changed{std::nullopt, base};
    c.change(changed);
    const std::string after = protocol::serialize_server_message(changed);
    const auto dir = dir_.path() / std::string(c.what);
    stdfs::create_directories(dir);
    // Feeds the frames to a cache of its own and returns the last message with the rows it left.
    // The cache closes when the lambda returns, before the sqlite3 program reads the file.
    const auto take = [&](const stdfs::path& db, const std::vector<std::string>& frames) {
      auto opened = open_cache(db);
      EXPECT_TRUE(opened) << opened.error().full();
      SharedCache shared(std::move(*opened));
      std::optional<protocol::ServerMessage> last;
      for (const auto& frame : frames) {
        auto taken = take_host_frame(shared, "h", frame);
        EXPECT_TRUE(taken.cached) << c.what;
        last = std::move(taken.message).value();
      }
      auto rows = shared.with([](DesktopCache& cache) { return cache.read_threads("h"); }).value();
      // The four base threads share updated_at 10, so newest first says nothing about their order
      // among themselves; sorting by id keeps the comparison from depending on it.
      std::ranges::sort(rows, {}, &ThreadSummary::id);
      return std::pair(std::move(*last), std::move(rows));
    };
    // The first "after" is written as a delta against base, the second is a plain repeat. Both
    // have to end where the fresh file gets with a single first write.
    const auto [message, rows] =
        take(dir / "again.db", {protocol::serialize_server_message(Threads{std::nullopt, base}), after, after});
    const auto [fresh_message, fresh_rows] = take(dir / "fresh.db", {after});
    EXPECT_EQ(message, fresh_message) << c.what;
    EXPECT_EQ(rows, fresh_rows) << c.what;
    const std::string dump = "SELECT * FROM threads ORDER BY host, id";
    // Compares the stored columns as well, because read_threads reads a broken JSON column as
    // empty and cuts long texts, and so could make two different rows look equal.
    EXPECT_EQ(sqlite3(dir / "again.db", dump), sqlite3(dir / "fresh.db", dump)) << c.what;
  }
}

TEST_F(Cache, BlobsAreKeptUnderTheirOwnDigestOnce) {
  SharedCache shared(std::move(*cache_));
  // A host's message carries the bytes as base64, so they are encoded here and decoded before the
  // digest is taken.
  auto blob = [](std::string id, std::string bytes) {
    return protocol::ServerMessage(protocol::ServerMessage::Blob{0, std::move(id), "image/png", text::base64_encode(bytes)});
  };
  const std::string png("\x89PNG", 4);
  const std::string id = digest::sha256_hex(png);
  auto stored = [&] {
    return shared.with([&](DesktopCache& c) { return c.read_blob(id); });
  };
  EXPECT_TRUE(write_to_cache(shared, "h", blob(id, png)));
  auto first = stored();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->bytes, png);

  // Another host that names the same id keeps the first content.
  EXPECT_FALSE(write_to_cache(shared, "other", blob(id, "forged")));
  EXPECT_EQ((*stored())->bytes, png);
  EXPECT_EQ(write_to_cache(shared, "other", blob(id, "forged")).error().full(),
            "blob " + id + " is not the SHA-256 of its bytes: not stored");

  auto not_base64 = blob(id, png);
  // Nine characters cannot be whole base64, which comes in groups of four. The error names the
  // encoding and not the digest: without bytes there is nothing to take a digest of.
  std::get<protocol::ServerMessage::Blob>(not_base64).data = "iVBORw0K=";
  EXPECT_EQ(write_to_cache(shared, "h", not_base64).error().full(), "blob " + id + " is not base64: not stored");

  // A message that carries nothing to keep writes nothing.
  EXPECT_TRUE(write_to_cache(shared, "h", protocol::ServerMessage::Ok{1}));
  // Five messages were taken and one row exists: the refused ones left nothing behind.
  EXPECT_EQ(sqlite3(path_, "SELECT count(*) FROM blobs"), "1\n");
}

// Only projects, threads, a thread's log, an entry, models and blobs are
// written; a frame of any other kind, as a connection takes it, leaves the
// file as it was, a thread just made included.
TEST_F(Cache, FramesOfOtherKindsLeaveTheCacheAsItWas) {
  SharedCache shared(std::move(*cache_));
  // The host holds a thread and a project from the start, so a frame that wrongly replaced either
  // list would have rows to remove.
  ASSERT_TRUE(shared.with([](DesktopCache& c) { return c.write_threads("h", {thread("a")}); }));
  ASSERT_TRUE(shared.with([](DesktopCache& c) {
    return c.replace_projects("h", {protocol::Project{"p", "/srv/app", std::nullopt, 1}});
  }));
  std::size_t touched = 0;
  // Set after the two writes above, so they are not counted. It watches every table, unlike the
  // counters of the thread list tests.
  shared.with([&](DesktopCache& c) { c.database().on_row_change([&](std::string_view, std::int64_t) { ++touched; }); });
  // The dump holds the schema and all rows as text. Together with the counter it also covers a row
  // that was written and then put back as it was.
  const std::string before = sqlite3(path_, ".dump");
  using M = protocol::ServerMessage;
  for (const M& message : std::vector<M>{
           M::Hello{"h", "0.0.12", "id", 1},
           M::Ok{3},
           M::Error{3, "no such thread"},
           M::Event{"a", protocol::Event(protocol::event::RunStart{})},
           M::ThreadCreated{4, thread("new")},
           M::ProjectAdded{5, protocol::Project{"q", "/srv/other", std::nullopt, 2}},
       }) {
    const std::string frame = protocol::serialize_server_message(message);
    SCOPED_TRACE(frame);
    auto taken = take_host_frame(shared, "h", frame);
    // A frame that could not be read would write nothing either, so the zero at the end means
    // something only if each message was really read.
    ASSERT_TRUE(taken.message) << taken.message.error().full();
    EXPECT_TRUE(taken.cached) << taken.cached.error().full();
  }
  EXPECT_EQ(touched, 0u);
  EXPECT_EQ(sqlite3(path_, ".dump"), before);
}

// Three answers have to stay apart: a blob of length 0 is there and empty, a missing id is a
// success without a value, and a row of the wrong type is an error.
TEST_F(Cache, AnEmptyBlobReadsAsNoBytesAndAStoredTextFailsItsRead) {
  ASSERT_EQ(sqlite3(path_, "INSERT INTO blobs VALUES ('empty', 'image/png', x''), ('text', 'image/png', 'abc')"), "");
  auto empty = cache_->read_blob("empty");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->bytes, "");
  auto text = cache_->read_blob("text");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().full(), "column 1 (bytes) holds text, not blob");
  auto missing = cache_->read_blob("none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(Cache, TheKeyTableIsEmptyUntilAKeyIsSet) {
  // Opening puts no key of its own into the table, so emptiness can tell a fresh cache from a used
  // one.
  EXPECT_EQ(cache_->kv_is_empty(), true);
  ASSERT_TRUE(cache_->kv_set("k", "v"));
  EXPECT_EQ(cache_->kv_is_empty(), false);
}
// The last entry given sets the bound: rows up to its seq are replaced and those beyond it stay,
// so entries that arrived after a log was read are not lost.
TEST_F(Cache, TranscriptsAreReplacedUpToTheLastEntryGiven) {
  auto entry = [](std::uint64_t seq) { return protocol::Entry{seq, "e" + std::to_string(seq), {}, 1, protocol::body::User{}}; };
  for (std::uint64_t seq = 1; seq <= 6; ++seq) ASSERT_TRUE(cache_->upsert_entry("h", "t", entry(seq)));
  // An empty list has no last entry and so no bound; it deletes nothing, and the six rows stay.
  ASSERT_TRUE(cache_->write_transcript("h", "t", {}));
  EXPECT_EQ(cache_->read_transcript("h", "t")->size(), 6u);
  auto e3 = entry(3);
  e3.id = "changed";
  // The bound is 3: rows 1 to 3 go and the two given take their place. Entry 2 is gone, 3 has its
  // new id, and 4 to 6 were not touched.
  ASSERT_TRUE(cache_->write_transcript("h", "t", {entry(1), e3}));
  // The row of seq 9 is not JSON. The read skips it and still succeeds, unlike a thread list,
  // which fails as a whole on a bad row.
  ASSERT_EQ(sqlite3(path_, "INSERT INTO transcript VALUES ('h','t',9,'not an entry')"), "");
  auto read = cache_->read_transcript("h", "t");
  ASSERT_TRUE(read);
  std::vector<std::string> ids;
  for (const auto& e : *read) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "changed", "e4", "e5", "e6"}));
  // Two entries of one seq fail as a whole and change nothing.
  EXPECT_FALSE(cache_->write_transcript("h", "t", {entry(4), entry(4)}));
  EXPECT_EQ(cache_->read_transcript("h", "t")->size(), 5u);

  // Entries the host no longer has: those above `after` up to and including `upto`.
  const auto seqs = [&] {
    std::string out;
    // The result is kept in a named variable so that the list lives as long as the loop that walks
    // it.
    const auto read = cache_->read_transcript("h", "t");
    for (const auto& e : read.value()) out += std::to_string(e.seq) + " ";
    return out;
  };
  // The lower bound is left out and the upper one included: with 3 and 5, entries 4 and 5 go and 3
  // stays.
  ASSERT_TRUE(cache_->delete_transcript_range("h", "t", 3, 5));
  EXPECT_EQ(seqs(), "1 3 6 ");
  // -1 lies below every seq, even 0, so the range begins at the first row; with 1 as its end only
  // entry 1 goes.
  ASSERT_TRUE(cache_->delete_transcript_range("h", "t", -1, 1));
  EXPECT_EQ(seqs(), "3 6 ");
}

TEST_F(Cache, AHostsProjectsAreReplacedAsAWholeAndReadByPath) {
  // b is listed first and a has the lower path, so a read that kept the order written would fail
  // the comparison below.
  const protocol::Project b{"b", "/srv/b", "git@example.com:b", 2}, a{"a", "/srv/a", std::nullopt, 1};
  ASSERT_TRUE(cache_->replace_projects("h", {b, a}));
  ASSERT_TRUE(cache_->replace_projects("other", {b}));
  EXPECT_EQ(cache_->read_projects("h"), (std::vector<protocol::Project>{a, b}));
  // Two of one id fail the list, and the rows held stay.
  EXPECT_FALSE(cache_->replace_projects("h", {a, a}));
  EXPECT_EQ(cache_->read_projects("h"), (std::vector<protocol::Project>{a, b}));
  // Unlike an empty transcript, an empty project list is a full answer: the host has none, and its
  // rows go. The other host's b stays, although it has the same id.
  ASSERT_TRUE(cache_->replace_projects("h", {}));
  EXPECT_EQ(cache_->read_projects("h"), std::vector<protocol::Project>{});
  EXPECT_EQ(cache_->read_projects("other"), std::vector<protocol::Project>{b});
}

// Rows stored whole by a desktop that did not cut what hosts sent read back
// within the limits a host's message is held to.
TEST_F(Cache, OverLongRowsReadBackCut) {
  ASSERT_TRUE(cache_->write_threads("h", {thread("t")}));
  ASSERT_TRUE(cache_->write_models("h", {protocol::ModelInfo{"m", "model", "o", {}}}));
  ASSERT_TRUE(cache_->upsert_entry("h", "t", protocol::Entry{1, "e1", {}, 1, protocol::body::User{}}));
  // hex() writes two characters for each zero byte, so this makes 4,000,000 times 'w' inside the
  // database, and the command line stays short. The test needs both limits to lie below that
  // number.
  const std::string long_text = "replace(hex(zeroblob(2000000)), '0', 'w')";
  ASSERT_EQ(sqlite3(path_, "UPDATE threads SET name = " + long_text + ", cwd = " + long_text), "");
  // The JSON around the long text has to stay valid, since read_models gives an empty list for a
  // text that is no list of models.
  ASSERT_EQ(sqlite3(path_, "UPDATE models SET json = '[{\"id\":\"m\",\"name\":\"' || " + long_text +
                               " || '\",\"owner\":\"o\",\"context_window\":0,\"efforts\":[]}]'"),
            "");
  ASSERT_EQ(sqlite3(path_, "UPDATE transcript SET json = '{\"seq\":1,\"id\":\"e1\",\"at\":1,\"body\":"
                               "{\"type\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"' || " +
                               long_text + " || '\"}]}}'"),
            "");
  auto threads = cache_->read_threads("h");
  ASSERT_TRUE(threads) << threads.error().full();
  // Name and path have different limits, one in characters and one in bytes. 'w' is one byte, so
  // the size can be compared with either.
  EXPECT_EQ(*threads->at(0).name, std::string(protocol::kMaxNameChars, 'w'));
  EXPECT_EQ(threads->at(0).cwd.size(), protocol::kMaxTextBytes);
  EXPECT_EQ(cache_->read_models("h").at(0).name, std::string(protocol::kMaxNameChars, 'w'));
  auto entries = cache_->read_transcript("h", "t");
  ASSERT_TRUE(entries);
  const auto& user = std::get<protocol::body::User>(entries->at(0).body);
  EXPECT_EQ(std::get<protocol::block::Text>(user.content.at(0)).text.size(), protocol::kMaxTextBytes);
}

TEST_F(Cache, MarksLeftByOlderDesktopsAreTakenOnceAndOnlyWhileTheyApply) {
  ASSERT_TRUE(cache_->write_threads("h", {thread("kept", 5), thread("newer", 50)}));
  // Three fates for a mark with the value 10: "kept" was last updated at 5 and the mark holds,
  // "newer" has moved on to 50 and is archived, and "gone" has no thread row. The pin of host 'x'
  // belongs to someone else.
  ASSERT_EQ(sqlite3(path_, "UPDATE threads SET archived = 1 WHERE id = 'newer';"
                           "INSERT INTO snoozed VALUES ('h','kept',10), ('h','newer',10), ('h','gone',10);"
                           "INSERT INTO pinned VALUES ('h','kept'), ('h','gone'), ('x','kept');"
                           "INSERT INTO seen VALUES ('h','kept',5), ('h','newer',50)"),
            "");
  EXPECT_EQ(cache_->take_snoozed("h"), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(cache_->take_pinned("h"), (std::vector<std::string>{"kept"}));
  // The mark of "newer" equals its updated_at just as that of "kept" does; what sets it apart is
  // that the thread is archived.
  EXPECT_EQ(cache_->take_seen("h"), (std::vector<std::pair<std::string, std::int64_t>>{{"kept", 5}}));
  // The marks that did not apply are deleted along with those handed out, so they cannot come up
  // again later. The one row left is the pin of host 'x'.
  EXPECT_EQ(sqlite3(path_, "SELECT (SELECT count(*) FROM snoozed), (SELECT count(*) FROM pinned), (SELECT count(*) "
                           "FROM seen)"),
            "0|1|0\n");
  EXPECT_EQ(cache_->take_pinned("h"), std::vector<std::string>{});
}

// Each of the tables keyed by host, and the column that tells whose row it was.
constexpr std::pair<std::string_view, std::string_view> kHostTables[] = {
    {"projects", "id"},    {"links", "project_id"}, {"threads", "id"},  {"transcript", "thread_id"},
    {"models", "json"},    {"outbox", "json"},      {"seen", "thread_id"}, {"snoozed", "thread_id"},
    {"pinned", "thread_id"}, {"drafts", "thread_id"}, {"draft_images", "thread_id"}};

// One row of `host` in every table keyed by host, each marked "x-" + host.
std::string host_rows(const std::string& host) {
  // The name goes between SQL quotes as it stands, so it must contain no single quote.
  const std::string h = "'" + host + "'", x = "'x-" + host + "'";
  // Most of these inserts name no columns and so need one value for each column of the table; a
  // column added there has to be added here too. A new table keyed by host belongs both here and
  // in the list above, or the rename and delete checks pass it by.
  return "INSERT INTO projects VALUES (" + h + "," + x + ",'/p',NULL,1);"
         "INSERT INTO links VALUES (" + h + "," + x + ",'k');"
         "INSERT INTO threads (host, id, cwd, created_at, updated_at, entry_count) VALUES (" + h + "," + x + ",'/p',1,1,0);"
         "INSERT INTO transcript VALUES (" + h + "," + x + ",1,'{}');"
         "INSERT INTO models VALUES (" + h + "," + x + ");"
         "INSERT INTO outbox VALUES (" + h + "," + x + ");"
         "INSERT INTO seen VALUES (" + h + "," + x + ",1);"
         "INSERT INTO snoozed VALUES (" + h + "," + x + ",1);"
         "INSERT INTO pinned VALUES (" + h + "," + x + ");"
         "INSERT INTO drafts VALUES (" + h + "," + x + ",'d',0,0,0);"
         "INSERT INTO draft_images VALUES (" + h + "," + x + ",1,'image/png',x'00');";
}

TEST_F(Cache, ARenamedHostsRowsReplaceTheNewNamesInEveryHostTableAndARemovedHostKeepsNone) {
  // "old" is renamed, "new" is the name it takes over, and "other" has to come through untouched.
  // The rows in kv, project_names and blobs have no host, so neither operation may reach them.
  ASSERT_EQ(sqlite3(path_, host_rows("old") + host_rows("new") + host_rows("other") +
                               "INSERT INTO kv VALUES ('k','v'); INSERT INTO project_names VALUES ('k','n');"
                               "INSERT INTO blobs VALUES ('b','image/png',x'00')"),
            "");
  // A list written for a host the rename does not name: its next write replaces all again.
  ASSERT_TRUE(cache_->write_threads("elsewhere", {thread("a")}));
  ASSERT_EQ(rows_touched("threads", [&] { ASSERT_TRUE(cache_->write_threads("elsewhere", {thread("a")})); }), 0u);

  ASSERT_TRUE(cache_->rename_host_rows("old", "new"));
  // Shows the host column beside the mark, so a moved row reads as "new x-old": the new name on a
  // row that was the old host's. The host "elsewhere" is left out because it has a row in threads
  // only.
  const auto rows = [&](std::string_view table, std::string_view column) {
    return sqlite3(path_, "SELECT host || ' ' || " + std::string(column) + " FROM " + std::string(table) +
                              " WHERE host != 'elsewhere' ORDER BY host");
  };
  for (const auto& [table, column] : kHostTables) EXPECT_EQ(rows(table, column), "new x-old\nother x-other\n") << table;
  // Before the rename the same write touched no row. Afterwards the remembered lists of all hosts
  // are gone, also of one not involved, which costs one full replacement but cannot leave a stale
  // list.
  EXPECT_EQ(rows_touched("threads", [&] { ASSERT_TRUE(cache_->write_threads("elsewhere", {thread("a")})); }), 1u + 1u)
      << "deleted and written again";

  ASSERT_TRUE(cache_->delete_host_rows("new"));
  for (const auto& [table, column] : kHostTables) EXPECT_EQ(rows(table, column), "other x-other\n") << table;
  EXPECT_EQ(sqlite3(path_, "SELECT (SELECT count(*) FROM kv), (SELECT count(*) FROM project_names), "
                           "(SELECT count(*) FROM blobs)"),
            "1|1|1\n")
      << "tables without a host stay as they were";
}

TEST_F(Cache, ADraftKeepsItsTextSelectionAndImagesAndAKeystrokeRewritesNoImage) {
  auto png = std::make_shared<const std::string>("\x89PNG one");
  auto jpeg = std::make_shared<const std::string>("\xff\xd8 two");
  // The numbers have a gap, as after an image was removed, and the selection starts after its end.
  // Both must be stored as given, neither renumbered nor put in order.
  Draft draft{"look at [image-1] and [image-3]", 4, 2, true, {{1, "image/png", png}, {3, "image/jpeg", jpeg}}};
  ASSERT_TRUE(cache_->save_draft_rows("local", "t1", draft));
  draft.text += "!";
  EXPECT_EQ(rows_touched("draft_images", [&] { ASSERT_TRUE(cache_->save_draft_rows("local", "t1", draft)); }), 0u);
  // Image 1 goes, image 3 gets other bytes: one delete, one replace.
  draft.images = {{3, "image/png", std::make_shared<const std::string>("\x89PNG three")}};
  // A lower bound, so that a replacement reported as a delete and an insert passes too.
  EXPECT_GE(rows_touched("draft_images", [&] { ASSERT_TRUE(cache_->save_draft_rows("local", "t1", draft)); }), 2u);

  open();  // a restart reads what a second reader sees
  // Ten bytes are the new content: one byte, "PNG", a space and "three". The media type changed
  // along with it, so the whole row was replaced.
  EXPECT_EQ(sqlite3(path_, "SELECT n, mime, length(bytes) FROM draft_images"), "3|image/png|10\n");
  auto read = cache_->load_draft("local", "t1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->text, "look at [image-1] and [image-3]!");
  EXPECT_EQ((*read)->selection_start, 4u);
  EXPECT_EQ((*read)->selection_end, 2u);
  EXPECT_TRUE((*read)->reversed);
  ASSERT_EQ((*read)->images.size(), 1u);
  EXPECT_EQ(*(*read)->images[0].bytes, "\x89PNG three");
  // What was read counts as written: saving it again touches no image row.
  EXPECT_EQ(rows_touched("draft_images", [&] { ASSERT_TRUE(cache_->save_draft_rows("local", "t1", **read)); }), 0u);

  // The images lie in a table of their own and have to go with the text, or the next draft of this
  // thread would find them.
  ASSERT_TRUE(cache_->clear_draft("local", "t1"));
  EXPECT_EQ(sqlite3(path_, "SELECT count(*) FROM drafts; SELECT count(*) FROM draft_images"), "0\n0\n");
  auto none = cache_->load_draft("local", "t1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The rows may hold images this run never read or wrote (a save that failed, a
// draft kept by an earlier run): saving still drops every one the draft no longer holds.
TEST_F(Cache, ADraftSaveDropsStoredImagesItNoLongerHoldsThoughThisRunNeverSawThem) {
  auto bytes = std::make_shared<const std::string>("\x89PNG");
  // With 1 and 3 kept, only 2 has to go. With none kept there is no number to spare, and every
  // image row of the draft has to go.
  const std::vector<std::pair<std::vector<std::uint32_t>, std::string>> cases = {
      {{1, 3}, "1\n3\n"},
      {{}, ""},
  };
  for (const auto& [kept, rows] : cases) {
    Draft stored{"x", 0, 0, false, {{1, "image/png", bytes}, {2, "image/png", bytes}, {3, "image/png", bytes}}};
    ASSERT_TRUE(cache_->save_draft_rows("local", "t1", stored));
    // Forgets which images the rows hold, so the next save cannot find number 2 by comparing with
    // what it wrote before; it has to go by the rows themselves.
    open();
    Draft draft{"x", 0, 0, false, {}};
    for (auto n : kept) draft.images.push_back({n, "image/png", bytes});
    ASSERT_TRUE(cache_->save_draft_rows("local", "t1", draft));
    EXPECT_EQ(sqlite3(path_, "SELECT n FROM draft_images ORDER BY n"), rows) << kept.size() << " kept";
  }
}

TEST_F(Cache, ADraftImageRowThatCannotBeReadIsSkippedAndTheRestOfTheDraftKept) {
  auto png = std::make_shared<const std::string>("\x89PNG");
  ASSERT_TRUE(cache_->save_draft_rows("local", "t1", {"see [image-1]", 0, 0, false, {{1, "image/png", png}}}));
  // Another writer left an image whose media type is not UTF-8.
  ASSERT_EQ(sqlite3(path_, "INSERT INTO draft_images VALUES ('local','t1',2,CAST(X'FF' AS TEXT),X'00')"), "");
  open();
  auto read = cache_->load_draft("local", "t1");
  ASSERT_TRUE(read && *read) << (read ? "no draft" : read.error().full());
  EXPECT_EQ((*read)->text, "see [image-1]");
  // Losing the whole draft for one bad image would cost what the user typed, so this read is more
  // lenient than that of the thread list.
  ASSERT_EQ((*read)->images.size(), 1u);
  EXPECT_EQ((*read)->images[0].number, 1u);
  EXPECT_EQ(*(*read)->images[0].bytes, "\x89PNG");
}

// A host removed and added again, or renamed over, has none of the image rows
// its drafts had: saving the same draft writes them anew.
TEST_F(Cache, ADraftSavedAfterItsHostsRowsWentWritesItsImagesAgain) {
  auto png = std::make_shared<const std::string>("\x89PNG");
  const Draft draft{"see [image-1]", 0, 0, false, {{1, "image/png", png}}};
  // Host "other" has no rows at all. Renaming it over "h" still deletes h's own rows first, so
  // both cases leave "h" without any image row.
  const std::vector<std::pair<std::string, std::function<Result<void>()>>> cases = {
      {"delete", [&] { return cache_->delete_host_rows("h"); }},
      {"rename over", [&] { return cache_->rename_host_rows("other", "h"); }},
  };
  for (const auto& [name, drop] : cases) {
    ASSERT_TRUE(cache_->save_draft_rows("h", "t1", draft));
    ASSERT_TRUE(drop()) << name;
    // The draft and its image bytes are the very ones saved before. If the cache still took them
    // for written, the text would be stored with its [image-1] and no image behind it.
    ASSERT_TRUE(cache_->save_draft_rows("h", "t1", draft));
    EXPECT_EQ(sqlite3(path_, "SELECT n, length(bytes) FROM draft_images WHERE host = 'h'"), "1|4\n") << name;
  }
}

TEST_F(Cache, AnOutboxRowIsTheHostsWholeQueue) {
  EXPECT_TRUE(cache_->read_outbox("local").empty());
  ASSERT_TRUE(cache_->write_outbox("local", {change::Delete{"a"}, change::Pin{"b", true}}));
  // The queue outlives the run, so its text is a stored format: member names and type words have
  // to stay readable by whatever opens the file next.
  EXPECT_EQ(sqlite3(path_, "SELECT json FROM outbox"),
            R"([{"type":"delete","thread_id":"a"},{"type":"pin","thread_id":"b","pinned":true}])" "\n");
  ASSERT_TRUE(cache_->write_outbox("local", {}));
  open();
  EXPECT_TRUE(cache_->read_outbox("local").empty());
  // An emptied queue is kept as a row with [] and not deleted; it reads the same as having no row.
  EXPECT_EQ(sqlite3(path_, "SELECT host, json FROM outbox"), "local|[]\n");
  // What another writer left: an element of no known type costs that element; no array, the queue.
  sqlite3(path_, R"(UPDATE outbox SET json = '[{"type":"delete","thread_id":"a"},{"type":"later"},)"
                 R"({"thread_id":"b","type":"rename","name":"n","extra":1}]')");
  // The changes around the unknown one keep their order. In the last element thread_id comes
  // before type and a member is unknown, and neither hinders the read.
  EXPECT_EQ(cache_->read_outbox("local"), (std::vector<Change>{change::Delete{"a"}, change::Rename{"b", "n"}}));
  sqlite3(path_, R"(UPDATE outbox SET json = '{"type":"delete","thread_id":"a"}')");
  // The object would be a valid change inside an array. Alone it is not a queue, and it is not
  // taken for a queue of one.
  EXPECT_TRUE(cache_->read_outbox("local").empty());
}

}  // namespace
}  // namespace velmoran::desktop::services
