/*
 * Tests the log and its search index against a real database file. The fixture adds four empty
 * threads, and most tests append through it, then check either the tables directly or what search
 * returns. The later tests open further connections to a file: pooled readers beside an open
 * write, and a writer shut out by a lock that another process holds. Expected error texts are
 * compared in full, so a change of wording in the storage layer or in SQLite shows up here.
 */
#include "service/storage/entries.hpp"

#include <unistd.h>

#include <chrono>

#include "base/proc.hpp"
#include "service/storage/read_pool.hpp"
#include "service/storage/storage_test_support.hpp"
#include "service/storage/threads.hpp"

namespace velmoran::service::storage {
namespace {

using testing::entry;
using testing::reply_text;
using testing::user_text;

// Each test gets a new fixture object, so entry ids start again at e0.
class EntriesTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    for (const char* id : {"t1", "t2", "t3", "t4"}) {
      // The last argument is the thread's first updated_at; the failed append test relies on it
      // still being 1 afterwards.
      ASSERT_TRUE(insert_thread(store(), id, "p", "/w", std::nullopt, std::nullopt, 1));
    }
  }

  // Numbers the ids e0, e1 and so on across all threads. A failed append is reported and yields an
  // empty entry, so the test runs on to its other checks.
  protocol::Entry append(const std::string& thread, protocol::Body body, std::int64_t now = 50) {
    auto stored = append_entry(store(), thread,
                               entry("e" + std::to_string(next_++), std::nullopt, std::move(body)), now);
    EXPECT_TRUE(stored) << stored.error().full();
    return stored.value_or(protocol::Entry{});
  }

  std::vector<std::string> index_texts() {
    std::vector<std::string> out;
    // Rowid order is the order of insertion here, so the list can be compared as it stands.
    auto q = store().db.query("SELECT text FROM entries_fts ORDER BY rowid");
    while (q->step().value()) out.push_back(q->text(0).value());
    return out;
  }

  // Joins thread and snippet as "t1: text", in the order search returned them, so one comparison
  // covers ranking, folding and snippet.
  std::vector<std::string> hits(std::string_view query, std::int64_t limit = 10) {
    auto found = search_entries(store(), query, limit);
    EXPECT_TRUE(found) << query << ": " << found.error().full();
    std::vector<std::string> out;
    for (auto& h : found.value_or(std::vector<SearchHit>{})) out.push_back(h.thread_id + ": " + h.snippet);
    return out;
  }

  int next_ = 0;
};

// Gives a body that has text but is not searchable, to show that the index goes by kind and not by
// content.
protocol::Body tool_result(std::string text) {
  protocol::ToolResult r;
  r.call_id = "c";
  r.tool = "shell";
  r.content = {protocol::Block::Text{std::move(text), {}}};
  return r;
}

TEST_F(EntriesTest, AppendNumbersStoresIndexesCountsAndTouches) {
  auto first = entry("a", std::nullopt, user_text("hello world"), 10);
  // A wrong number on purpose: the thread is empty, so append must replace the 7 with 0.
  first.seq = 7;
  auto stored = append_entry(store(), "t1", first, 40).value();
  EXPECT_EQ(stored.seq, 0u);
  EXPECT_EQ(count("SELECT updated_at FROM threads WHERE id = 't1'"), 40);

  protocol::Assistant reply;
  reply.content = {protocol::Block::Text{"the answer", {}}};
  reply.model = "claude-x";
  reply.provider = "anthropic";
  // Four distinct costs that add up to 3.75, and four distinct token counts, so a mixed-up column
  // cannot go unnoticed.
  reply.usage = {
      .input = 100, .output = 20, .cache_read = 50, .cache_write = 10, .cost = {1.0, 2.0, 0.25, 0.5}};
  EXPECT_EQ(append("t1", reply).seq, 1u);
  EXPECT_EQ(append("t1", tool_result("tool output")).seq, 2u);
  // White space alone: the entry is logged as seq 3 but gets no index row.
  append("t1", user_text(" \n\t \n"));
  // Has a word in it, so it is indexed, with its outer blanks kept.
  append("t1", user_text(" one "));
  append("t1", protocol::Body::Notice{protocol::Notice::Info{"a notice"}});
  EXPECT_EQ(append("t1", protocol::Body::Store{}, 90).seq, 6u);

  auto kinds =
      store().db.query("SELECT group_concat(kind, ',') FROM (SELECT kind FROM entries ORDER BY seq)");
  ASSERT_TRUE(kinds->step().value());
  EXPECT_EQ(kinds->text(0).value(), "user,assistant,tool_result,user,user,notice,store");
  // Seven entries leave three index rows: the tool result, the blank message, the notice and the
  // store entry add none.
  EXPECT_EQ(index_texts(), (std::vector<std::string>{"hello world", "the answer", " one "}));

  auto usage =
      store().db.query("SELECT at, provider, model, input, output, cache_read, cache_write, cost FROM usage");
  ASSERT_TRUE(usage->step().value());
  // This is the entry's own time, which the helper sets; the `now` passed to the append was 50.
  EXPECT_EQ(usage->integer(0).value(), 100);
  EXPECT_EQ(usage->text(1).value(), "anthropic");
  EXPECT_EQ(usage->text(2).value(), "claude-x");
  EXPECT_EQ(usage->integer(3).value(), 100);
  EXPECT_EQ(usage->integer(4).value(), 20);
  EXPECT_EQ(usage->integer(5).value(), 50);
  EXPECT_EQ(usage->integer(6).value(), 10);
  EXPECT_DOUBLE_EQ(usage->real(7).value(), 3.75);
  // A second step finds nothing, so only the reply wrote a usage row.
  EXPECT_FALSE(usage->step().value());

  auto threads = load_threads(store()).value();
  const auto& t1 = *std::find_if(threads.begin(), threads.end(), [](auto& t) { return t.id == "t1"; });
  // The thread's input counts the cache too: 100 + 50 read + 10 written = 160. Only the 50 read
  // count as cached.
  EXPECT_EQ(t1.spend, (protocol::Spend{.input = 160, .output = 20, .cached = 50, .cost = 3.75}));
  // The store entry at 90 left the time of the append before it.
  EXPECT_EQ(t1.updated_at, 50);
  EXPECT_EQ(t1.entry_count, 7u);
}

TEST_F(EntriesTest, AFailedAppendLeavesNoTrace) {
  // Fails at the existence check, before anything is written.
  auto missing = append_entry(store(), "nope", entry("a", std::nullopt, reply_text("x")), 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "no such thread");

  // A failure in the last step undoes the entry, its index row and its usage.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF updated_at ON threads BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  protocol::Assistant reply = std::get<protocol::Assistant>(reply_text("indexed words"));
  reply.provider = "anthropic";
  // The trigger lets the inserts through and refuses only the update of updated_at, which append
  // does last, so there is something to undo.
  auto failed = append_entry(store(), "t1", entry("b", std::nullopt, reply), 5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "refused");
  for (const char* table : {"entries", "entries_fts", "usage"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(count("SELECT updated_at FROM threads WHERE id = 't1'"), 1);
}

TEST_F(EntriesTest, LoadReadsTheLogBackAndUnreadableBodiesAsUnknown) {
  EXPECT_EQ(load_entries(store(), "nope").value(), std::nullopt);
  // A known thread with an empty log gives an empty list, unlike the unknown thread above.
  EXPECT_EQ(load_entries(store(), "t1").value(), std::vector<protocol::Entry>{});

  std::vector<protocol::Entry> written;
  written.push_back(append_entry(store(), "t1", entry("a", std::nullopt, user_text("q"), 7), 9).value());
  written.push_back(append_entry(store(), "t1", entry("b", "a", reply_text("r"), 8), 9).value());
  written.push_back(append_entry(store(), "t1", entry("c", "b", user_text("s"), 9), 9).value());
  EXPECT_EQ(load_entries(store(), "t1").value(), written);
  EXPECT_EQ(last_entry_id(store(), "t1").value(), "c");
  EXPECT_EQ(last_entry_id(store(), "t2").value(), std::nullopt);
  EXPECT_TRUE(is_user_entry(store(), "t1", "a").value());
  EXPECT_FALSE(is_user_entry(store(), "t1", "b").value());
  // The id exists, but in t1: ids are looked up within one thread.
  EXPECT_FALSE(is_user_entry(store(), "t2", "a").value());

  // Two ways to be unreadable: JSON that stops in the middle, and a whole object with more text
  // after it.
  exec("UPDATE entries SET json = '{\"type\": \"user\", \"content\": [' WHERE seq = 0");
  exec("UPDATE entries SET json = '{\"type\":\"user\",\"content\":[]} x' WHERE seq = 1");
  auto loaded = load_entries(store(), "t1").value().value();
  ASSERT_EQ(loaded.size(), 3u);
  for (int k = 0; k < 2; ++k) {
    // All but the body must survive, so the log keeps its length, order and parent links.
    auto want = written[k];
    want.body = protocol::Body::Unknown{};
    EXPECT_EQ(loaded[k], want) << k;
  }
  EXPECT_EQ(loaded[2], written[2]);

  // SQLite keeps text that is no number as text even in an integer column, so the row's type is
  // now wrong. That fails the whole load, though the other two rows still read.
  exec("UPDATE entries SET at = 'soon' WHERE seq = 2");
  auto broken = load_entries(store(), "t1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().full(), "column 3 (at) holds text, not integer");
}

TEST_F(EntriesTest, SearchFindsThreadsWhoseTextHoldsEveryWordAsAPrefix) {
  // The query becomes foo* bar*. In t1 both words stand as they are; t3 has "food" and "barley",
  // in the other order.
  append("t1", user_text("foo bar baz"));
  // "foobar" starts with foo, but no word here starts with bar, so t2 stays out.
  append("t2", user_text("foobar only"));
  append("t3", reply_text("barley and\n\n  food   here"));
  // Holds both words, but tool results are not indexed.
  append("t4", tool_result("foo bar"));
  auto found = hits("  foo \t bar\n");
  // Ranking is not the point here, so the order is taken out of the comparison.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"t1: foo bar baz", "t3: barley and food here"}));
  EXPECT_TRUE(hits(" \t\n").empty());
  EXPECT_TRUE(hits("\xE3\x80\x80").empty());  // ideographic space
}

TEST_F(EntriesTest, SearchWordsAreNeverFts5Syntax) {
  append("t1", user_text("orange juice"));
  append("t2", user_text("text foo"));
  append("t3", user_text("she said \"hi\" twice"));
  append("t4", user_text("near the end"));
  struct Case {
    std::string query;
    std::vector<std::string> threads;
  };
  // Matching ignores case and takes prefixes, so "OR" finds "orange" and "NEAR(" finds "near". A
  // word of punctuation only leaves a phrase without tokens, which matches nothing and is no
  // error. "AND NOT" asks for words starting with "and" and "not", which no text has.
  for (const auto& c : std::vector<Case>{
           {"OR", {"t1"}},        // an operator when bare
           {"text:foo", {"t2"}},  // a column filter when bare
           {"\"hi\"", {"t3"}},    // quotes are taken literally
           {"NEAR(", {"t4"}},
           {"she\"said", {"t3"}},  // one phrase: "she" then "said"
           {"*", {}},
           {"\"", {}},
           {"-juice", {"t1"}},
           {"AND NOT", {}},
           {"(", {}},
       }) {
    auto found = search_entries(store(), c.query, 10);
    ASSERT_TRUE(found) << c.query << ": " << found.error().full();
    std::vector<std::string> threads;
    for (auto& h : *found) threads.push_back(h.thread_id);
    EXPECT_EQ(threads, c.threads) << c.query;
  }
}

TEST_F(EntriesTest, SearchListsEachThreadOnceWithItsBestSnippet) {
  append("t1", user_text("zap and a long tail of other words that dilute the match"));
  // Shorter and with the word twice, so it ranks above the first message although it was added
  // later.
  append("t1", user_text("zap zap"));
  EXPECT_EQ(hits("zap"), (std::vector<std::string>{"t1: zap zap"}));

  // A limit of 1 reads 20 rows, all of them t2's, and still gives a single hit.
  for (int k = 0; k < 25; ++k) append("t2", user_text("quux"));
  EXPECT_EQ(hits("quux", 1), (std::vector<std::string>{"t2: quux"}));

  // Only limit x 20 rows are read: 40 strong rows of t3 hide t4's weak one.
  for (int k = 0; k < 40; ++k) append("t3", user_text("wham"));
  append("t4", user_text("wham after many many many other words in a long text"));
  EXPECT_EQ(hits("wham", 2), (std::vector<std::string>{"t3: wham"}));
  // 60 rows take in all 41 that match, so t4 appears as well.
  EXPECT_EQ(hits("wham", 3).size(), 2u);

  std::string longer;
  // Every fifth word ends in a newline, to show that snippets come back with single blanks.
  for (int k = 0; k < 40; ++k) longer += "w" + std::to_string(k) + (k % 5 == 4 ? "\n" : " ");
  append("t4", user_text(longer + "needle"));
  auto snippet = hits("needle");
  ASSERT_EQ(snippet.size(), 1u);
  // A snippet spans 16 tokens: w25 to w39 are 15 and "needle" is the last. The ellipsis marks the
  // text cut off in front.
  EXPECT_EQ(snippet[0], "t4: \u2026w25 w26 w27 w28 w29 w30 w31 w32 w33 w34 w35 w36 w37 w38 w39 needle");
}

TEST_F(EntriesTest, AReaderOfThePoolSearchesBesideAWriterAndCannotWrite) {
  append("t1", user_text("shared word"));
  auto pool = ReadPool::open(path(), 1);
  ASSERT_TRUE(pool) << pool.error().full();
  // The fixture's connection now holds an open write, which the reader must neither wait for nor
  // see.
  exec("BEGIN IMMEDIATE; INSERT INTO entries_fts (thread_id, text) VALUES ('t2', 'shared again')");
  {
    // The inner scope ends this lease before the next one is taken from the pool.
    auto reader = (*pool)->lease();
    auto found = search_entries(reader.store(), "shared", 10);
    ASSERT_TRUE(found) << found.error().full();
    EXPECT_EQ(*found, (std::vector<SearchHit>{{"t1", "shared word"}}));
  }
  exec("COMMIT");
  auto reader = (*pool)->lease();
  // The same search now finds both rows, so the reader is not stuck on its earlier view of the
  // file.
  EXPECT_EQ(search_entries(reader.store(), "shared", 10).value().size(), 2u);
  EXPECT_EQ(search_entries(reader.store(), "", 10).value(), std::vector<SearchHit>{});
  auto written = insert_thread(reader.store(), "t3", "p", "/w", std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().full(), "attempt to write a readonly database");
}

TEST_F(EntriesTest, ThePoolOpensAnyFileName) {
  // In an SQLite URI, `?` starts the parameters, `#` the fragment and `%20` stands for a blank.
  // Here they are plain parts of a folder name and must reach the file system unchanged.
  auto odd = dir_.path() / "a b?c#d%20e" / "service.db";
  auto other = open_store(odd);
  ASSERT_TRUE(other) << other.error().full();
  ASSERT_TRUE(insert_thread(*other, "t", "p", "/w", std::nullopt, std::nullopt, 1));
  ASSERT_TRUE(append_entry(*other, "t", entry("a", std::nullopt, user_text("found here")), 2));
  auto pool = ReadPool::open(odd, 2);
  ASSERT_TRUE(pool) << pool.error().full();
  auto reader = (*pool)->lease();
  EXPECT_EQ(search_entries(reader.store(), "found", 10).value(), (std::vector<SearchHit>{{"t", "found here"}}));
  // Opening a pool does not create the file: a missing one is an error that names the path.
  auto missing = ReadPool::open(dir_.path() / "none.db", 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "open " + (dir_.path() / "none.db").string() + ": unable to open database file");
}

TEST_F(EntriesTest, ABusyDatabaseFailsAfterTheBusyTimeoutWithSqlitesText) {
  // The same file through a connection whose busy timeout is short.
  auto quick = sqlite::Database::open(path().string(), {.busy_timeout_ms = 300});
  ASSERT_TRUE(quick);
  Store short_wait{std::move(*quick)};

  proc::SpawnOptions options;
  options.pipe_input = true;
  options.pipe_output = true;
  // The lock has to come from outside, so the test needs the sqlite3 command line tool to be
  // installed.
  auto cli = proc::Child::spawn({"sqlite3", path().string()}, options);
  ASSERT_TRUE(cli) << cli.error().full();
  auto input = cli->take_input();
  auto output = cli->take_output();
  // BEGIN IMMEDIATE takes the write lock at once. The SELECT after it prints only when that is
  // done, so its output tells that the lock is held.
  const std::string hold = "BEGIN IMMEDIATE;\nSELECT 'held';\n";
  ASSERT_EQ(::write(input.get(), hold.data(), hold.size()), static_cast<ssize_t>(hold.size()));
  std::string said;
  char buf[64];
  // A pipe may deliver the word in pieces, so the output is gathered until it is whole.
  while (said.find("held") == std::string::npos) {
    auto n = ::read(output.get(), buf, sizeof buf);
    // Zero or less means the tool has ended or the read failed; without this check the loop would
    // never finish.
    ASSERT_GT(n, 0) << said;
    said.append(buf, static_cast<std::size_t>(n));
  }

  auto started = std::chrono::steady_clock::now();
  auto blocked = append_entry(short_wait, "t1", entry("a", std::nullopt, user_text("x")), 5);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().full(), "database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(300));

  input.reset();  // the CLI ends, and its transaction with it
  EXPECT_EQ(cli->wait(), 0);
  // The same id can be used again because the blocked append stored nothing.
  EXPECT_TRUE(append_entry(short_wait, "t1", entry("a", std::nullopt, user_text("x")), 5));
}

}  // namespace
}  // namespace velmoran::service::storage
