/*
 * Keeps a thread's log and its search index in step. An append numbers the entry and writes its
 * log row, index row, usage row and thread spend in one transaction, so the readers below find
 * either the whole append or nothing. Reads by thread go to the `entries` table, while search goes
 * to `entries_fts` alone and folds the ranked rows down to one hit per thread. One word splitter
 * serves both ends of a search: it cuts the query into words and tidies the snippets that come
 * back.
 */
#include "service/storage/entries.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/json_record.hpp"
#include "base/text.hpp"
#include "service/storage/rows.hpp"
#include "service/storage/thread_fields.hpp"
#include "service/storage/usage.hpp"

namespace velmoran::service::storage {
namespace {

// Words separated by runs of Unicode white space.
std::vector<std::string_view> words_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> words;
  for (;;) {
    while (std::size_t n = text::leading_white_space(text)) text.remove_prefix(n);
    if (text.empty()) return words;
    // The first byte is known not to be white space here, so a word has at least one byte and the
    // outer loop moves forward.
    std::size_t end = 1;
    while (end < text.size() && text::leading_white_space(text.substr(end)) == 0) ++end;
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

// A body that does not read loads as Unknown; a column of the wrong type
// fails the row.
Result<protocol::Entry> entry_from_row(const sqlite::Query& q) {
  // The reads follow the column order of the SELECT in load_entries: seq, id, parent_id, at, json.
  // Change both together.
  Columns c(q);
  protocol::Entry e;
  e.seq = loaded_count(c.integer());
  e.id = c.text();
  e.parent_id = c.optional_text();
  e.at = c.integer();
  std::string json = c.text();
  auto entry = c.finish(std::move(e));
  // The body is parsed only once the columns have passed, so a bad column is an error while a bad
  // body is just Unknown.
  if (entry) entry->body = protocol::parse_body_json(std::move(json));
  return entry;
}

// Stops at the first row that fails and drops the ones read before it.
Result<std::vector<protocol::Entry>> collect_entry_rows(Result<sqlite::Query> query) {
  return collect_rows(std::move(query), entry_from_row);
}

Result<void> touch_thread(Store& store, const std::string& thread_id, std::int64_t now) {
  return done(store.db.execute("UPDATE threads SET updated_at = ?2 WHERE id = ?1", thread_id, now));
}

// The result points into `body` and lasts only as long as it does. Null means the kind is not
// searched, as with tool results and notices.
const std::vector<protocol::Block>* searchable_content(const protocol::Body& body) {
  if (const auto* user = std::get_if<protocol::Body::User>(&body)) return &user->content;
  if (const auto* reply = std::get_if<protocol::Body::Assistant>(&body)) return &reply->content;
  return nullptr;
}

}  // namespace

// `foo b"r` becomes `"foo"* "b""r"*`. The blank between two phrases is FTS5's implicit AND, so a
// row must match them all, in any order.
std::optional<std::string> match_expression(std::string_view query) {
  auto words = words_of(query);
  if (words.empty()) return std::nullopt;
  std::string out;
  for (auto word : words) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : word) {
      // A quote inside an FTS5 string is written twice; a single one would end the phrase early.
      if (c == '"') out += '"';
      out += c;
    }
    out += "\"*";
  }
  return out;
}

std::string normalise_white_space(std::string_view text) {
  std::string out;
  for (auto word : words_of(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

Result<protocol::Entry> append_entry(Store& store, const std::string& thread_id, protocol::Entry entry,
                                     std::int64_t now) {
  // Each early return below leaves without a commit, and the rows written so far are then undone.
  auto tx = Transaction::begin(store.db);
  if (!tx) return std::unexpected(std::move(tx.error()));

  auto exists = first_row(store.db.query("SELECT EXISTS (SELECT 1 FROM threads WHERE id = ?1)", thread_id),
                          [](const sqlite::Query& q) { return q.integer(0); });
  if (!exists) return std::unexpected(std::move(exists.error()));
  // EXISTS gives one row holding 0 or 1, so an unknown thread shows as 0, not as a missing row.
  if (exists->value_or(0) == 0) return fail("no such thread");

  // An empty log makes MAX null, which COALESCE turns into 0; after a last seq of 6 the next is 7.
  // Reading it inside the transaction keeps the number and its insert together.
  auto seq = first_row(
      store.db.query("SELECT COALESCE(MAX(seq) + 1, 0) FROM entries WHERE thread_id = ?1", thread_id),
      [](const sqlite::Query& q) { return q.integer(0); });
  if (!seq) return std::unexpected(std::move(seq.error()));
  // Replaces whatever seq the caller set, so the returned entry equals the stored one.
  entry.seq = loaded_count(seq->value_or(0));

  // is_user_entry compares this stored tag with 'user', so a renamed tag would break it for rows
  // already written.
  const std::string_view kind = json::tag_of(entry.body);
  auto inserted = store.db.execute(
      "INSERT INTO entries (thread_id, seq, id, parent_id, at, kind, json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      thread_id, seq->value_or(0), entry.id, entry.parent_id, entry.at, kind, json::write(entry.body));
  if (!inserted) return std::unexpected(std::move(inserted.error()));

  if (auto ok = index_entry_text(store, thread_id, entry.body); !ok) return std::unexpected(ok.error());

  // Bodies without usage add neither a usage row nor spend. The row is dated by the entry's own
  // `at`, not by `now`.
  if (auto usage = usage_of_body(entry.body)) {
    if (auto ok = insert_usage_row(store, entry.at, *usage); !ok) return std::unexpected(ok.error());
    if (auto ok = add_thread_spend(store, thread_id, usage->usage); !ok) return std::unexpected(ok.error());
  }

  // A `store` entry is bookkeeping: it moves neither the thread's place in
  // lists nor its snooze.
  if (!std::holds_alternative<protocol::Body::Store>(entry.body)) {
    if (auto ok = touch_thread(store, thread_id, now); !ok) return std::unexpected(ok.error());
  }

  if (auto ok = tx->commit(); !ok) return std::unexpected(ok.error());
  return entry;
}

Result<void> index_entry_text(Store& store, const std::string& thread_id, const protocol::Body& body) {
  const auto* content = searchable_content(body);
  if (content == nullptr) return {};
  std::string text = protocol::content_text(*content);
  // Blank text gets no index row. Other text is stored untrimmed, since search tidies the snippet
  // later.
  if (text::trim(text).empty()) return {};
  return done(store.db.execute("INSERT INTO entries_fts (thread_id, text) VALUES (?1, ?2)", thread_id, text));
}

Result<std::optional<std::vector<protocol::Entry>>> load_entries(Store& store, const std::string& thread_id) {
  auto cwd = thread_cwd(store, thread_id);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  // The folder is looked up only to learn whether the thread exists: an unknown thread gives none,
  // a thread without entries an empty list.
  if (!*cwd) return std::nullopt;
  auto entries = collect_entry_rows(
      store.db.query("SELECT seq, id, parent_id, at, json FROM entries WHERE thread_id = ?1 ORDER BY seq",
                     thread_id));
  if (!entries) return std::unexpected(std::move(entries.error()));
  return std::move(*entries);
}

// None stands both for an empty log and for an unknown thread.
Result<std::optional<std::string>> last_entry_id(Store& store, const std::string& thread_id) {
  return first_row(
      store.db.query("SELECT id FROM entries WHERE thread_id = ?1 ORDER BY seq DESC LIMIT 1", thread_id),
      [](const sqlite::Query& q) { return q.text(0); });
}

Result<bool> is_user_entry(Store& store, const std::string& thread_id, const std::string& entry_id) {
  auto found = first_row(store.db.query("SELECT EXISTS (SELECT 1 FROM entries WHERE thread_id = ?1 "
                                        "AND id = ?2 AND kind = 'user')",
                                        thread_id, entry_id),
                         [](const sqlite::Query& q) { return q.integer(0); });
  if (!found) return std::unexpected(std::move(found.error()));
  return found->value_or(0) != 0;
}

Result<std::vector<SearchHit>> search_entries(Store& store, std::string_view query, std::int64_t limit) {
  auto match = match_expression(query);
  // A query without words ends here, before any SQL, as does a limit below 1.
  if (!match || limit < 1) return std::vector<SearchHit>{};
  // A thread's entries may crowd the best rows: read a bounded number of
  // rows per hit wanted, and keep each thread's best one.
  const std::int64_t rows = std::min(limit, std::numeric_limits<std::int64_t>::max() / 20) * 20;
  auto q = store.db.query(
      "SELECT thread_id, snippet(entries_fts, 1, '', '', '\u2026', 16) FROM entries_fts "
      "WHERE entries_fts MATCH ?1 ORDER BY rank LIMIT ?2",
      *match, rows);
  if (!q) return std::unexpected(std::move(q.error()));
  std::vector<SearchHit> hits;
  std::unordered_set<std::string> seen;
  // Ends at the limit or when the rows run out, so fewer hits than asked for can come back even if
  // more threads match.
  while (std::cmp_less(hits.size(), limit)) {
    auto row = q->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto thread = q->text(0);
    if (!thread) return std::unexpected(std::move(thread.error()));
    // Rows come best first, so the first row of a thread is its best and later ones are passed
    // over.
    if (seen.contains(*thread)) continue;
    auto snippet = q->text(1);
    if (!snippet) return std::unexpected(std::move(snippet.error()));
    // Copies the id, so it has to come before the move into the hit.
    seen.insert(*thread);
    hits.push_back(SearchHit{std::move(*thread), normalise_white_space(*snippet)});
  }
  return hits;
}

}  // namespace velmoran::service::storage
