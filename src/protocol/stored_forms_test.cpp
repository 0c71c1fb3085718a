// Bodies and asks kept as JSON text in a real SQLite file and loaded back,
// with SQLite's own JSON functions reading what our writer wrote.

#include <sqlite3.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <memory>

#include "protocol/ask.hpp"
#include "protocol/entry.hpp"
#include "protocol/log_test_support.hpp"

namespace velmoran::protocol {
namespace {

// A throwaway database in its own temporary directory, with both tables the tests use. It owns the
// raw connection and the directory, so hand it on by reference: a copy's destructor would close
// and delete them a second time.
struct Db {
  std::filesystem::path dir;
  sqlite3* db = nullptr;

  Db() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmoran-log-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    EXPECT_EQ(sqlite3_open((dir / "threads.db").c_str(), &db), SQLITE_OK);
    // STRICT makes SQLite reject a value it can't convert to the column's type. query binds all
    // parameters as text, so the "0" given for seq becomes an integer on insert.
    exec(R"(CREATE TABLE entries (seq INTEGER PRIMARY KEY, id TEXT NOT NULL, parent_id TEXT,
                                 at INTEGER NOT NULL, kind TEXT NOT NULL, body TEXT NOT NULL) STRICT;
            CREATE TABLE asks (id TEXT PRIMARY KEY, ask TEXT NOT NULL) STRICT;)");
  }
  ~Db() {
    // The connection closes before its files are removed. query has finalized its statements by
    // then; sqlite3_close refuses while one is open.
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
  }
  void exec(const char* sql) const {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  }
  // One statement with text parameters; the rows it returns as texts.
  std::vector<std::vector<std::string>> query(const char* sql, std::vector<std::string> params = {}) const {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    for (std::size_t k = 0; k < params.size(); ++k) {
      sqlite3_bind_text(st, static_cast<int>(k + 1), params[k].data(), static_cast<int>(params[k].size()),
                        SQLITE_TRANSIENT);
    }
    std::vector<std::vector<std::string>> rows;
    int rc = 0;
    // An INSERT reaches SQLITE_DONE at the first step and leaves rows empty, which is why append
    // can run through here too.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      auto& row = rows.emplace_back();
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        // Ask for the text first: it may convert the column, and sqlite3_column_bytes then counts
        // the converted form. A null pointer is an SQL NULL and becomes the marker "NULL", which
        // load tests for; a stored text of that spelling would look the same.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        row.emplace_back(text ? std::string(text, sqlite3_column_bytes(st, c)) : "NULL");
      }
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    return rows;
  }
};

// What storage does: the body through a generic value to text, its tag as
// the kind.
void append(const Db& db, const Entry& e) {
  // All parameters are texts, so a missing parent is stored as '' and load turns it back with
  // nullif.
  db.query("INSERT INTO entries VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
           {std::to_string(e.seq), e.id, e.parent_id.value_or(""), std::to_string(e.at),
            std::string(json::tag_of(e.body)), json::serialize(json::to_value_of(e.body))});
}

std::vector<Entry> load(const Db& db) {
  std::vector<Entry> log;
  for (auto& row : db.query("SELECT seq, id, nullif(parent_id, ''), at, body FROM entries ORDER BY seq")) {
    std::optional<std::string> parent;
    if (row[2] != "NULL") parent = row[2];
    log.push_back(Entry{std::stoull(row[0]), row[1], parent, std::stoll(row[3]), parse_body_json(row[4])});
  }
  return log;
}

// Bodies that are awkward to store: quotes, a control character, 5 beside 5.0, a null value. seq
// equals the index and the tests pick rows by it, so a new entry goes at the end, and the
// hand-written rows 8 to 11 must then move up.
std::vector<Entry> sample_log() {
  Question q{"which?", {"a", "b"}, true, false};
  return {
      Entry{0, "e0", std::nullopt, 1, Body::User{{Block::Text{"hé \"there\"\n\x01/"}, Block::Image{"image/png", "b1"}}}},
      Entry{1, "e1", "e0", 2,
            Assistant{{Block::Thinking{"", "sig", true}, Block::ToolCall{"c1", "shell", boost::json::parse(R"({"cmd":"ls","n":5,"x":5.0})")}},
                      "m", "p", Api::codex, "high", Usage{1, 2, 3, 4, Cost{0.1, 0.2, 0, 0}}, Stop::tool_use, {}, 40}},
      Entry{2, "e2", "e1", 3, ToolResult{"c1", "shell", {Block::Text{"ok"}}, false, 5}},
      Entry{3, "e3", "e2", 4, Notice(Notice::Answer{"answered", "a1", {q}, std::vector<std::vector<std::string>>{{"a"}}})},
      Entry{4, "e4", "e3", 5, Body::Compaction{"sum", "e2", 9000, "m", {}}},
      Entry{5, "e5", "e4", 6, Body::CompactionFailed{"no"}},
      Entry{6, "e6", "e5", -7, Body::Store{{{"k", boost::json::parse(R"({"z":[1,-1,1.5e300]})")}, {"gone", nullptr}}}},
      Entry{7, "e7", "e6", 8, Body::Unknown{}},
  };
}

TEST(StoredForms, BodiesLoadBackFromSqlite) {
  Db db;
  auto log = sample_log();
  for (const auto& e : log) append(db, e);
  EXPECT_EQ(load(db), log);

  // A row that no longer reads loads as Unknown; the rest of the thread
  // and that entry's other columns load as stored.
  db.exec(R"(INSERT INTO entries VALUES (8, 'e8', 'e7', 9, 'user', '{"type":"user","content":[{"type":"text"}]}');
             INSERT INTO entries VALUES (9, 'e9', 'e8', 10, 'user', '{"type":"user","content":[]} trailing');
             INSERT INTO entries VALUES (10, 'e10', 'e9', 11, 'user', '{"type":0,"content":[]}');
             INSERT INTO entries VALUES (11, 'e11', 'e10', 12, 'user', 'not json');)");
  auto loaded = load(db);
  ASSERT_EQ(loaded.size(), log.size() + 4);
  // The hand-written rows have seq 8 to 11, matching their place in loaded, so k also gives the
  // id: loaded[8] is "e8". Their bodies fail in four ways: a text block without text, text after
  // the JSON, a numeric tag, no JSON at all.
  for (std::size_t k = log.size(); k < loaded.size(); ++k) {
    EXPECT_EQ(loaded[k].body, Body(Body::Unknown{})) << k;
    EXPECT_EQ(loaded[k].id, "e" + std::to_string(k));
  }
  EXPECT_EQ(std::vector<Entry>(loaded.begin(), loaded.begin() + static_cast<long>(log.size())), log);
}

TEST(StoredForms, SqliteReadsOurTextTheSameWay) {
  Db db;
  for (const auto& e : sample_log()) append(db, e);
  // Valid JSON, already in SQLite's compact form, with the tag first.
  for (const auto& row : db.query("SELECT json_valid(body), json(body) = body, json_extract(body, '$.type') = kind, "
                                  "(SELECT key FROM json_each(body) LIMIT 1) FROM entries")) {
    // Columns come back as text, so "1" means true. json() strips spacing, so its equality with
    // body shows that the writer adds none.
    EXPECT_EQ(row, (std::vector<std::string>{"1", "1", "1", "type"}));
  }
  auto rows = db.query(
      "SELECT json_extract(body, '$.content[0].text'), json_extract(body, '$.content[1].input.n'),"
      " json_type(body, '$.content[1].input.n'), json_type(body, '$.content[1].input.x'),"
      " json_extract(body, '$.usage.cost.input'), json_extract(body, '$.kind'),"
      " json_extract(body, '$.values.k.z[2]'), json_type(body, '$.values.gone')"
      " FROM entries ORDER BY seq");
  EXPECT_EQ(rows[0][0], "hé \"there\"\n\x01/");
  // 5 and 5.0 must stay apart as integer and real. The first column is empty rather than "NULL",
  // so the thinking block writes its text key even when blank.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"", "5", "integer", "real", "0.1", "NULL", "NULL", "NULL"}));
  EXPECT_EQ(rows[3][5], "answer");
  EXPECT_EQ(rows[6][6], "1.5e+300");
  // Lower case is JSON's null, so the key was written; an absent key would have given "NULL".
  EXPECT_EQ(rows[6][7], "null");
}

TEST(StoredForms, AsksLoadBackFromSqlite) {
  Db db;
  std::vector<Ask> asks{Ask{"a1", {}}, Ask{"a2", {Question{"q"}, Question{"r", {"x", ""}, true, true}}}};
  for (const auto& a : asks) db.query("INSERT INTO asks VALUES (?1, ?2)", {a.id, json::write(a)});
  db.exec(R"(INSERT INTO asks VALUES ('a3', '{"id":"a3","questions":[]}' || char(10, 32, 9, 13));
             INSERT INTO asks VALUES ('a4', '{"id":"a4","questions":[]} x');
             INSERT INTO asks VALUES ('a5', '{"id":"a5"}');)");
  // json_extract raises an error on malformed JSON, so iif tests json_valid first and evaluates
  // just the branch it picks.
  auto rows = db.query("SELECT ask, iif(json_valid(ask), json_extract(ask, '$.questions[1].options[0]'), 'bad')"
                       " FROM asks ORDER BY id");
  ASSERT_EQ(rows.size(), 5U);
  for (std::size_t k = 0; k < asks.size(); ++k) {
    auto back = json::read_text<Ask>(rows[k][0]);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, asks[k]);
  }
  EXPECT_EQ(rows[1][1], "x");
  EXPECT_EQ(rows[3][1], "bad");
  EXPECT_TRUE(json::read_text<Ask>(rows[2][0]));
  // The object takes 26 characters and the space is the 27th, so the x stands at column 28.
  EXPECT_EQ(json::read_text<Ask>(rows[3][0]).error().message, "trailing characters at line 1 column 28");
  EXPECT_EQ(json::read_text<Ask>(rows[4][0]).error().message, "missing field `questions`");
}

}  // namespace
}  // namespace velmoran::protocol
