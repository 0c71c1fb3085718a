/*
 * Keeps a local SQLite copy of what each host sends, together with drafts, an outbox and key-value
 * settings, so that it can be read back later. open_cache prepares the file and its tables and
 * hands out the cache. A host's frame goes through take_host_frame, which compares it with the
 * last thread list, parses it, cuts over-long texts and then writes the rows. Three maps in memory
 * mirror parts of the database: the thread rows last written, the frame text they came from, and
 * the draft images on disk. They save rewriting unchanged rows, so code that changes those rows
 * must also update or drop the matching map entries.
 */
#include "desktop/services/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "protocol/host_frame.hpp"
#include "protocol/text_limits.hpp"
#include "service/storage/rows.hpp"

namespace velmoran::desktop::services {
namespace {

using service::storage::collect_rows;
using service::storage::done;
using service::storage::first_row;
using service::storage::Columns;

// The statements run at each open, so each one must be harmless on tables that exist. IF NOT
// EXISTS leaves an existing table as it is, which means a column added to threads here would not
// reach older files; such columns go in kThreadColumns. Most tables are keyed by host first, while
// blobs, project_names and kv are shared by all hosts.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS projects (
  host TEXT NOT NULL, id TEXT NOT NULL, path TEXT NOT NULL, origin TEXT, created_at INTEGER NOT NULL,
  PRIMARY KEY (host, id));
CREATE TABLE IF NOT EXISTS links (
  host TEXT NOT NULL, project_id TEXT NOT NULL, group_key TEXT NOT NULL, PRIMARY KEY (host, project_id));
CREATE TABLE IF NOT EXISTS project_names (group_key TEXT PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS threads (
  host TEXT NOT NULL, id TEXT NOT NULL, project_id TEXT, cwd TEXT NOT NULL, name TEXT, model TEXT,
  thinking_level TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, entry_count INTEGER NOT NULL,
  last_run_ms INTEGER, archived INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (host, id));
CREATE TABLE IF NOT EXISTS transcript (
  host TEXT NOT NULL, thread_id TEXT NOT NULL, seq INTEGER NOT NULL, json TEXT NOT NULL,
  PRIMARY KEY (host, thread_id, seq));
CREATE TABLE IF NOT EXISTS models (host TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS outbox (host TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS blobs (id TEXT PRIMARY KEY, mime TEXT NOT NULL, bytes BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS seen (
  host TEXT NOT NULL, thread_id TEXT NOT NULL, updated_at INTEGER NOT NULL, PRIMARY KEY (host, thread_id));
CREATE TABLE IF NOT EXISTS snoozed (
  host TEXT NOT NULL, thread_id TEXT NOT NULL, updated_at INTEGER NOT NULL, PRIMARY KEY (host, thread_id));
CREATE TABLE IF NOT EXISTS pinned (host TEXT NOT NULL, thread_id TEXT NOT NULL, PRIMARY KEY (host, thread_id));
CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS drafts (
  host TEXT NOT NULL, thread_id TEXT NOT NULL, text TEXT NOT NULL, sel_start INTEGER NOT NULL,
  sel_end INTEGER NOT NULL, reversed INTEGER NOT NULL, PRIMARY KEY (host, thread_id));
CREATE TABLE IF NOT EXISTS draft_images (
  host TEXT NOT NULL, thread_id TEXT NOT NULL, n INTEGER NOT NULL, mime TEXT NOT NULL, bytes BLOB NOT NULL,
  PRIMARY KEY (host, thread_id, n));
)";

// Columns that older files lack, in the order they are added.
constexpr std::pair<std::string_view, std::string_view> kThreadColumns[] = {
    {"workspace", "TEXT"},          {"parent_id", "TEXT"},
    {"snoozed", "INTEGER NOT NULL DEFAULT 0"},
    {"prompted_at", "INTEGER"},     {"pinned", "INTEGER NOT NULL DEFAULT 0"},
    {"seen_at", "INTEGER"},         {"pinned_entries", "TEXT"},
    {"spend", "TEXT"},              {"forked_from", "TEXT"},
};

// The placeholders are numbered in the order write_threads binds its values, so a new column
// changes this list, the bind list and kSelectThreads together. OR REPLACE lets a changed thread
// overwrite its row under the same host and id without a delete first.
constexpr std::string_view kInsertThread =
    "INSERT OR REPLACE INTO threads (host, id, project_id, cwd, name, model, thinking_level, created_at, "
    "updated_at, entry_count, archived, last_run_ms, workspace, parent_id, snoozed, prompted_at, pinned, seen_at, "
    "pinned_entries, spend, forked_from)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21)";

// thread_from_row reads these columns by position, so the order here and the order of its reads
// must match. Newest threads come first.
constexpr std::string_view kSelectThreads =
    "SELECT id, project_id, cwd, name, model, thinking_level, created_at, updated_at, entry_count, archived, "
    "last_run_ms, workspace, parent_id, snoozed, prompted_at, pinned, seen_at, pinned_entries, spend, forked_from "
    "FROM threads WHERE host = ?1 ORDER BY updated_at DESC";

// The tables whose rows hang on a thread of the host.
constexpr std::string_view kThreadTables[] = {"transcript", "drafts", "draft_images"};

// The file is made the owner's alone before SQLite opens it, so the
// write-ahead log and its index, which take the file's mode, are too.
Result<void> keep_private(const std::filesystem::path& path) {
  // The empty suffix is the database itself; the other two are side files that an earlier run may
  // have left behind with a wider mode.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path.string() + suffix;
    // lstat looks at a symbolic link itself, not at its target. A link is then not a regular file,
    // and the chmod below passes it over.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      // An absent side file is left for SQLite to create with the database's mode; only the
      // database itself is created here.
      if (*suffix != '\0') continue;
      // O_EXCL makes the open fail if the file has appeared since the lstat. EEXIST then means
      // another opener created it first, which is no error here.
      const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0 && errno != EEXIST) return std::unexpected(system_error("create " + file, errno));
      if (fd >= 0) ::close(fd);
      continue;
    }
    // The mask 077 picks the group and other bits: 0644 & 077 is 044, so the mode becomes 0600,
    // while 0600 & 077 is 0 and the file is left alone.
    if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && ::chmod(file.c_str(), 0600) != 0) {
      return std::unexpected(system_error("make " + file + " the owner's alone", errno));
    }
  }
  // Only the database file is certain to exist at this point, and it may be empty; SQLite takes an
  // empty file as a new database.
  return {};
}

// A JSON column read strictly; NULL or a text that is not the value gives the default.
template <class T>
T json_column(const std::optional<std::string>& text, T fallback) {
  if (!text) return fallback;
  auto value = json::read_text<T>(*text);
  return value ? std::move(*value) : fallback;
}

}  // namespace

// Defined between two halves of the unnamed namespace because it has external linkage, yet
// thread_from_row below needs it.
Result<protocol::Spend> read_spend(std::string_view text) { return json::read_text<protocol::Spend>(std::string(text)); }

namespace {

// Reads one row of kSelectThreads. The reads carry no column names, so swapping two of them would
// put values in the wrong fields, often without a type error. The JSON columns are lenient: a bad
// one costs its own field and not the thread.
Result<protocol::ThreadSummary> thread_from_row(const sqlite::Query& q) {
  Columns c(q);
  protocol::ThreadSummary t;
  t.id = c.utf8_text();
  t.project_id = c.optional_utf8_text();
  t.cwd = c.utf8_text();
  t.name = c.optional_utf8_text();
  t.model = c.optional_utf8_text();
  // The field is called effort, but its column is thinking_level.
  t.effort = c.optional_utf8_text();
  t.created_at = c.integer();
  t.updated_at = c.integer();
  t.entry_count = static_cast<std::uint64_t>(c.integer());
  t.archived = c.flag();
  t.last_run_ms = c.optional_integer();
  t.workspace = c.optional_utf8_text();
  t.parent_id = c.optional_utf8_text();
  t.snoozed = c.flag();
  t.prompted_at = c.optional_integer();
  t.pinned = c.flag();
  t.seen_at = c.optional_integer();
  t.pinned_entries = json_column<std::vector<std::string>>(c.optional_utf8_text(), {});
  // NULL, or a spend that does not read, is no spend.
  const auto spend = c.optional_utf8_text();
  t.spend = spend ? read_spend(*spend).value_or(protocol::Spend{}) : protocol::Spend{};
  // NULL is the stored form of a thread without a fork source. Text that does not parse leaves
  // forked_from unset as well.
  auto forked = c.optional_utf8_text();
  if (forked) {
    if (auto read = json::read_text<protocol::ForkedFrom>(*forked)) t.forked_from = std::move(*read);
  }
  // Rows an older desktop stored whole are cut as a host's message is.
  protocol::cut_over_long_texts(t);
  return c.finish(std::move(t));
}

// Expects the columns id, path, origin and created_at in that order, as read_projects selects
// them. Texts are cut on reading too, since a row may have been stored before the limits applied.
Result<protocol::Project> project_from_row(const sqlite::Query& q) {
  Columns c(q);
  protocol::Project p;
  p.id = c.utf8_text();
  p.path = c.utf8_text();
  p.origin = c.optional_utf8_text();
  p.created_at = c.integer();
  protocol::cut_over_long_texts(p);
  return c.finish(std::move(p));
}

Result<std::string> thread_id_from_row(const sqlite::Query& q) {
  Columns c(q);
  std::string id = c.utf8_text();
  return c.finish(std::move(id));
}

// Runs a marks query, then deletes all of the host's rows of the table.
template <class Read>
auto take_marks(sqlite::Database& db, const std::string& host, std::string_view select, std::string_view table,
                Read read) -> decltype(collect_rows(db.query(select, host), read)) {
  // The marks are read before the delete, because the delete would leave nothing to return. If the
  // read fails, the rows stay for another try. The delete covers the whole host, so marks that the
  // query filtered out are dropped as well, and after a success no mark is handed out twice.
  auto marks = collect_rows(db.query(select, host), read);
  if (!marks) return marks;
  if (auto deleted = db.execute("DELETE FROM " + std::string(table) + " WHERE host = ?1", host); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  return marks;
}

}  // namespace

Result<DesktopCache> open_cache(const std::filesystem::path& path) {
  if (auto kept = keep_private(path); !kept) return std::unexpected(std::move(kept.error()));
  auto db = sqlite::Database::open(path.string());
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto wal = db->use_write_ahead_log(); !wal) return std::unexpected(std::move(wal.error()));
  // With a write-ahead log, NORMAL syncs at checkpoints and not at each commit. A power loss can
  // drop the latest commits but does not corrupt the database, which suits a cache.
  if (auto ran = db->exec("PRAGMA synchronous = NORMAL"); !ran) return std::unexpected(std::move(ran.error()));
  // One write transaction, taken before the columns are looked at: another
  // opener of the file sees the schema before or after, never the columns
  // half added, and adds none twice.
  if (auto began = db->exec("BEGIN IMMEDIATE"); !began) return std::unexpected(std::move(began.error()));
  // The steps sit in a lambda so that a failure in any of them, the commit included, reaches the
  // single rollback below.
  auto schema = [&]() -> Result<void> {
    if (auto made = db->exec(kSchema); !made) return made;
    for (const auto& [column, declaration] : kThreadColumns) {
      // Field 1 of a table_info row is the column's name. The list is read afresh for each column.
      auto names = collect_rows(db->query("PRAGMA table_info(threads)"), [](const sqlite::Query& q) { return q.text(1); });
      if (!names) return std::unexpected(std::move(names.error()));
      // A column already present is skipped, so a file from any stage, with none, some or all of
      // these columns, ends up with the full set.
      if (std::ranges::find(*names, column) != names->end()) continue;
      // Names and declarations cannot be bound as parameters, so the statement is joined from the
      // constants above. SQLite adds a NOT NULL column only with a non-null default, which is why
      // those entries carry DEFAULT 0.
      auto added = db->exec("ALTER TABLE threads ADD COLUMN " + std::string(column) + " " + std::string(declaration));
      if (!added) return added;
    }
    return db->exec("COMMIT");
  }();
  if (!schema) {
    (void)db->exec("ROLLBACK");
    return std::unexpected(std::move(schema.error()));
  }
  return DesktopCache(std::move(*db));
}

template <class F>
Result<void> DesktopCache::in_transaction(F body) {
  // Runs the body between BEGIN and COMMIT and rolls back if either the body or the commit fails,
  // so the connection is not left inside a transaction. DEFERRED takes no lock until the first
  // statement that needs one. SQLite does not nest BEGIN, so a body must not call a method that
  // uses in_transaction itself.
  if (auto began = db_.exec("BEGIN DEFERRED"); !began) return began;
  Result<void> outcome = body();
  if (outcome) outcome = db_.exec("COMMIT");
  // The result of the rollback is dropped so that the caller gets the error that caused it.
  if (!outcome) (void)db_.exec("ROLLBACK");
  return outcome;
}

// Swaps the host's whole project list in one transaction, so a failed insert brings the old list
// back. An empty list removes all the host's projects. The inserts are plain: two projects with
// one id in the list violate the primary key and undo the change.
Result<void> DesktopCache::replace_projects(const std::string& host, const std::vector<protocol::Project>& projects) {
  return in_transaction([&]() -> Result<void> {
    if (auto deleted = done(db_.execute("DELETE FROM projects WHERE host = ?1", host)); !deleted) return deleted;
    for (const auto& p : projects) {
      auto inserted = done(db_.execute(
          "INSERT INTO projects (host, id, path, origin, created_at) VALUES (?1,?2,?3,?4,?5)", host, p.id, p.path,
          p.origin, p.created_at));
      if (!inserted) return inserted;
    }
    return {};
  });
}

// Writes the list and remembers the frame it came from, so that repeated_thread_list can recognise
// the same bytes later.
Result<void> DesktopCache::write_thread_list(const std::string& host, const protocol::ServerMessage::Threads& list,
                                             std::string frame) {
  auto written = write_threads(host, list.threads);
  // This must follow write_threads, which erases the host's remembered frame at its start. Saving
  // only after success means a remembered frame stands for rows that were committed.
  if (written) list_frames_[host] = ListFrame{std::move(frame), list.reply_to};
  return written;
}

// Answers a frame that is byte for byte the last stored one from memory, with no parsing and no
// database access. The result holds the rows as they were written, after any cuts, while the
// comparison uses the text as the host sent it. One changed byte gives nullopt, and the caller
// takes the full path.
std::optional<protocol::ServerMessage> DesktopCache::repeated_thread_list(const std::string& host,
                                                                          std::string_view frame) const {
  const auto kept = list_frames_.find(host);
  if (kept == list_frames_.end() || kept->second.text != frame) return std::nullopt;
  const auto rows = written_threads_.find(host);
  if (rows == written_threads_.end()) return std::nullopt;
  return protocol::ServerMessage::Threads{kept->second.reply_to, rows->second};
}

// Stores a host's thread list by writing only what differs from the list last written in this run.
// If the last list was a, b, c and the new one is b, a changed, d, then b is kept without a write,
// a and d are inserted, and c is deleted. Without a remembered list all the host's rows are
// replaced.
Result<void> DesktopCache::write_threads(const std::string& host, const std::vector<protocol::ThreadSummary>& threads) {
  // The remembered frame stands for the list about to be replaced. If it stayed, a repeat of that
  // older frame would be answered as if nothing had changed since.
  list_frames_.erase(host);
  // extract takes the old list out of the map, so a failed write leaves no memory of it and the
  // next call rewrites everything. The node also owns the threads that previous and removed point
  // into, so it must live until the transaction is over.
  auto memo = written_threads_.extract(host);
  // The row last written for each thread of the new list; most lists repeat
  // the last one's ids in its order, which needs no index.
  std::vector<protocol::ThreadSummary*> previous(threads.size(), nullptr);
  // These are views of ids inside the old list. They stay valid while rows are moved out of it,
  // because only threads that are also in the new list are moved.
  std::vector<std::string_view> removed;
  if (memo) {
    auto& last = memo.mapped();
    // The sizes must be equal and the ids must match position by position. A reordered list takes
    // the slower path below, with the same result.
    const bool same_ids = last.size() == threads.size() &&
                          std::ranges::equal(last, threads, {}, &protocol::ThreadSummary::id, &protocol::ThreadSummary::id);
    if (same_ids) {
      for (std::size_t i = 0; i < last.size(); ++i) previous[i] = &last[i];
    } else {
      std::unordered_map<std::string_view, protocol::ThreadSummary*> by_id;
      for (auto& t : last) by_id[t.id] = &t;
      std::unordered_set<std::string_view> listed;
      // A thread without an entry in the old list keeps a null pointer in previous and is inserted
      // as new.
      for (std::size_t i = 0; i < threads.size(); ++i) {
        listed.insert(threads[i].id);
        if (auto found = by_id.find(threads[i].id); found != by_id.end()) previous[i] = found->second;
      }
      for (const auto& t : last) {
        if (!listed.contains(t.id)) removed.push_back(t.id);
      }
    }
  }
  // The rows written now: the unchanged ones moved over from the last list.
  std::vector<protocol::ThreadSummary> written;
  written.reserve(threads.size());
  auto stored = in_transaction([&]() -> Result<void> {
    // With no remembered list, as on the first write of a run or after a failure, it is unknown
    // which rows the table holds, so they all go before the inserts.
    if (!memo) {
      if (auto deleted = done(db_.execute("DELETE FROM threads WHERE host = ?1", host)); !deleted) return deleted;
    }
    for (auto id : removed) {
      if (auto deleted = done(db_.execute("DELETE FROM threads WHERE host = ?1 AND id = ?2", host, id)); !deleted) {
        return deleted;
      }
    }
    for (std::size_t i = 0; i < threads.size(); ++i) {
      const auto& t = threads[i];
      // An equal thread already has the right row, so it is moved across without touching the
      // database. Moving avoids copying its strings; the old list is discarded afterwards.
      if (previous[i] && *previous[i] == t) {
        written.push_back(std::move(*previous[i]));
        continue;
      }
      // An unset optional is bound as NULL, which thread_from_row reads back as no fork source.
      auto forked = t.forked_from ? std::optional<std::string>(json::write(*t.forked_from)) : std::nullopt;
      auto inserted = done(db_.execute(kInsertThread, host, t.id, t.project_id, t.cwd, t.name, t.model, t.effort,
                                       t.created_at, t.updated_at, t.entry_count, t.archived, t.last_run_ms,
                                       t.workspace, t.parent_id, t.snoozed, t.prompted_at, t.pinned, t.seen_at,
                                       json::write(t.pinned_entries), json::write(t.spend), forked));
      if (!inserted) return inserted;
      written.push_back(t);
    }
    // Rows can lose their thread only if one was removed or if the earlier state was unknown, so
    // an ordinary update skips these scans. The subquery sees the inserts and deletes made above
    // in the same transaction. Drafts go with their thread, not just transcripts.
    if (!memo || !removed.empty()) {
      for (auto table : kThreadTables) {
        auto deleted = done(db_.execute("DELETE FROM " + std::string(table) +
                                            " WHERE host = ?1 AND thread_id NOT IN (SELECT id FROM threads WHERE host = ?1)",
                                        host));
        if (!deleted) return deleted;
      }
    }
    return {};
  });
  // Remembered only after the commit, and in the order of the new list, which the id comparison of
  // the next call relies on.
  if (stored) written_threads_[host] = std::move(written);
  return stored;
}

// Replaces the stored transcript up to the last given entry and keeps rows beyond it. With stored
// entries 0 to 6 and a list ending at 4, rows 0 to 4 are replaced while 5 and 6 stay. The list
// must end with its highest seq, or an insert could collide with a row that was kept.
Result<void> DesktopCache::write_transcript(const std::string& host, const std::string& thread_id,
                                            const std::vector<protocol::Entry>& entries) {
  // An empty list gives -1, and since entry numbers start at 0 or above, the delete then matches
  // nothing and the transcript stays as it is.
  const std::int64_t last = entries.empty() ? -1 : static_cast<std::int64_t>(entries.back().seq);
  return in_transaction([&]() -> Result<void> {
    auto deleted = done(
        db_.execute("DELETE FROM transcript WHERE host = ?1 AND thread_id = ?2 AND seq <= ?3", host, thread_id, last));
    if (!deleted) return deleted;
    for (const auto& e : entries) {
      auto inserted = done(db_.execute("INSERT INTO transcript (host, thread_id, seq, json) VALUES (?1,?2,?3,?4)", host,
                                       thread_id, e.seq, json::write(e)));
      if (!inserted) return inserted;
    }
    return {};
  });
}

// Writes a single entry; one with the same seq is replaced, so receiving it twice leaves one row.
Result<void> DesktopCache::upsert_entry(const std::string& host, const std::string& thread_id,
                                        const protocol::Entry& entry) {
  return done(db_.execute("INSERT OR REPLACE INTO transcript (host, thread_id, seq, json) VALUES (?1,?2,?3,?4)", host,
                          thread_id, entry.seq, json::write(entry)));
}

Result<void> DesktopCache::write_models(const std::string& host, const std::vector<protocol::ModelInfo>& models) {
  return done(db_.execute("INSERT OR REPLACE INTO models (host, json) VALUES (?1, ?2)", host, json::write(models)));
}

// The lower bound is exclusive and the upper one inclusive: above 3 and upto 6 delete entries 4, 5
// and 6. The lower bound is signed so that -1 can include entry 0.
Result<void> DesktopCache::delete_transcript_range(const std::string& host, const std::string& thread_id,
                                                   std::int64_t above, std::uint64_t upto) {
  return done(db_.execute("DELETE FROM transcript WHERE host = ?1 AND thread_id = ?2 AND seq > ?3 AND seq <= ?4", host,
                          thread_id, above, static_cast<std::int64_t>(upto)));
}

Result<void> DesktopCache::store_blob(const std::string& id, const std::string& mime, const std::string& bytes) {
  // Blobs are kept by id alone, across hosts: an id that is not the bytes'
  // own digest would let one host stand its content in for another's.
  if (id != digest::sha256_hex(bytes)) return fail("blob " + id + " is not the SHA-256 of its bytes: not stored");
  // An id that exists already stands for the same bytes, so IGNORE skips the write. The mime type
  // stored first is kept.
  return done(db_.execute("INSERT OR IGNORE INTO blobs (id, mime, bytes) VALUES (?1, ?2, ?3)", id, mime,
                          sqlite::Blob{bytes}));
}

Result<std::vector<protocol::Project>> DesktopCache::read_projects(const std::string& host) {
  return collect_rows(db_.query("SELECT id, path, origin, created_at FROM projects WHERE host = ?1 ORDER BY path", host),
                      project_from_row);
}

// Reading does not fill written_threads_, so the first write after a start still replaces all the
// host's rows.
Result<std::vector<protocol::ThreadSummary>> DesktopCache::read_threads(const std::string& host) {
  return collect_rows(db_.query(kSelectThreads, host), thread_from_row);
}

// Gives an empty list when the query fails, when there is no row and when the JSON does not parse;
// a caller cannot tell these apart.
std::vector<protocol::ModelInfo> DesktopCache::read_models(const std::string& host) {
  auto text = first_row(db_.query("SELECT json FROM models WHERE host = ?1", host), [](const sqlite::Query& q) {
    Columns c(q);
    std::string json = c.utf8_text();
    return c.finish(std::move(json));
  });
  // The outer test is for a failed query, the inner one for a host without a row.
  if (!text || !*text) return {};
  auto models = json::read_text<std::vector<protocol::ModelInfo>>(**text);
  if (!models) return {};
  for (auto& model : *models) protocol::cut_over_long_texts(model);
  return std::move(*models);
}

// Reads as much of the transcript as it can, in seq order. A failed query fails the call, but a
// row without usable text or with an entry that cannot be read is skipped, so the result may have
// gaps in its numbers.
Result<std::vector<protocol::Entry>> DesktopCache::read_transcript(const std::string& host,
                                                                   const std::string& thread_id) {
  auto texts = collect_rows(
      db_.query("SELECT json FROM transcript WHERE host = ?1 AND thread_id = ?2 ORDER BY seq", host, thread_id),
      [](const sqlite::Query& q) -> Result<std::optional<std::string>> {
        auto text = q.text(0);
        return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
      });
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::vector<protocol::Entry> entries;
  for (auto& text : *texts) {
    if (!text) continue;
    auto entry = protocol::read_entry_text_salvaging(std::move(*text));
    if (!entry) continue;
    protocol::cut_over_long_texts(*entry);
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<std::optional<DesktopCache::StoredBlob>> DesktopCache::read_blob(const std::string& id) {
  return first_row(db_.query("SELECT mime, bytes FROM blobs WHERE id = ?1", id), [](const sqlite::Query& q) {
    Columns c(q);
    StoredBlob blob;
    blob.mime = c.utf8_text();
    blob.bytes = c.blob();
    return c.finish(std::move(blob));
  });
}

// A failed query and an absent key both give nullopt.
std::optional<std::string> DesktopCache::kv_get(const std::string& key) {
  auto value = first_row(db_.query("SELECT value FROM kv WHERE key = ?1", key), [](const sqlite::Query& q) {
    Columns c(q);
    std::string text = c.utf8_text();
    return c.finish(std::move(text));
  });
  return value ? *value : std::nullopt;
}

Result<void> DesktopCache::kv_set(const std::string& key, const std::string& value) {
  return done(db_.execute("INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)", key, value));
}

Result<void> DesktopCache::kv_delete(const std::string& key) {
  return done(db_.execute("DELETE FROM kv WHERE key = ?1", key));
}

// Unlike kv_get, this reports a failed query as an error, so a caller does not mistake an
// unreadable table for an empty one. EXISTS stops at the first row it finds.
Result<bool> DesktopCache::kv_is_empty() {
  auto empty = first_row(db_.query("SELECT NOT EXISTS (SELECT 1 FROM kv)"), [](const sqlite::Query& q) {
    Columns c(q);
    const bool none = c.flag();
    return c.finish(none);
  });
  if (!empty) return std::unexpected(std::move(empty.error()));
  return empty->value_or(true);
}

Result<std::vector<DesktopCache::Link>> DesktopCache::read_links() {
  return collect_rows(db_.query("SELECT host, project_id, group_key FROM links"),
                      [](const sqlite::Query& q) {
                        Columns c(q);
                        // The three declarators are initialised from left to right, in the order
                        // of the selected columns. As arguments of one call the reads could run in
                        // any order and mix up the fields.
                        std::string host = c.utf8_text(), project = c.utf8_text(), key = c.utf8_text();
                        return c.finish(Link{std::move(host), std::move(project), std::move(key)});
                      });
}

// A group key creates the link or replaces the project's previous one; nullopt removes it.
// Removing a link that does not exist succeeds too.
Result<void> DesktopCache::write_link(const std::string& host, const std::string& project_id,
                                      const std::optional<std::string>& group_key) {
  if (!group_key) return done(db_.execute("DELETE FROM links WHERE host = ?1 AND project_id = ?2", host, project_id));
  return done(db_.execute("INSERT OR REPLACE INTO links (host, project_id, group_key) VALUES (?1, ?2, ?3)", host,
                          project_id, *group_key));
}

Result<std::vector<std::pair<std::string, std::string>>> DesktopCache::read_project_names() {
  return collect_rows(db_.query("SELECT group_key, name FROM project_names"),
                      [](const sqlite::Query& q) {
                        Columns c(q);
                        std::string key = c.utf8_text(), name = c.utf8_text();
                        return c.finish(std::pair(std::move(key), std::move(name)));
                      });
}

Result<void> DesktopCache::write_group_name(const std::string& group_key, const std::optional<std::string>& name) {
  if (!name) return done(db_.execute("DELETE FROM project_names WHERE group_key = ?1", group_key));
  return done(db_.execute("INSERT OR REPLACE INTO project_names (group_key, name) VALUES (?1, ?2)", group_key, *name));
}

// Loads the text first and then the images, and makes draft_images_ match what was read. No draft
// row gives an empty optional, which is distinct from an error, and the images are then not looked
// at.
Result<std::optional<Draft>> DesktopCache::load_draft(const std::string& host, const std::string& thread_id) {
  auto row = first_row(db_.query("SELECT text, sel_start, sel_end, reversed FROM drafts WHERE host = ?1 AND thread_id = ?2",
                                 host, thread_id),
                       [](const sqlite::Query& q) {
                         Columns c(q);
                         Draft d;
                         d.text = c.utf8_text();
                         // A negative number cast to an unsigned type would become a huge offset,
                         // so -1 becomes 0 first. The upper end is not checked against the length
                         // of the text.
                         d.selection_start = static_cast<std::size_t>(std::max<std::int64_t>(0, c.integer()));
                         d.selection_end = static_cast<std::size_t>(std::max<std::int64_t>(0, c.integer()));
                         d.reversed = c.flag();
                         return c.finish(std::move(d));
                       });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Draft>{};
  Draft draft = std::move(**row);
  auto images = collect_rows(
      db_.query("SELECT n, mime, bytes FROM draft_images WHERE host = ?1 AND thread_id = ?2 ORDER BY n", host, thread_id),
      [](const sqlite::Query& q) -> Result<std::optional<DraftImage>> {
        Columns c(q);
        DraftImage image;
        image.number = static_cast<std::uint32_t>(c.integer());
        image.mime = c.utf8_text();
        image.bytes = std::make_shared<const std::string>(c.blob());
        // One image that cannot be read costs that image, not the draft's text.
        auto read = c.finish(std::move(image));
        return read ? std::optional<DraftImage>(std::move(*read)) : std::nullopt;
      });
  if (!images) return std::unexpected(std::move(images.error()));
  // What was known of this draft's images is replaced by what the rows hold now. An image that
  // could not be read is not entered, and since the draft lacks it too, the next save deletes its
  // row.
  auto& written = draft_images_[{host, thread_id}];
  written.clear();
  for (auto& image : *images) {
    if (!image) continue;
    // The map and the draft share one buffer. save_draft_rows compares these pointers and not the
    // contents, so a copy of the bytes would count as a new image and be written again.
    written[image->number] = image->bytes;
    draft.images.push_back(std::move(*image));
  }
  return std::optional<Draft>(std::move(draft));
}

// Stores the text, the selection and the images in one transaction, so the text on disk does not
// get ahead of its images. It may run very often while someone types, which is why images whose
// buffer is already on disk are passed over.
Result<void> DesktopCache::save_draft_rows(const std::string& host, const std::string& thread_id, const Draft& draft) {
  auto& written = draft_images_[{host, thread_id}];
  auto outcome = in_transaction([&]() -> Result<void> {
    auto row = done(db_.execute(
        "INSERT OR REPLACE INTO drafts (host, thread_id, text, sel_start, sel_end, reversed) VALUES (?1,?2,?3,?4,?5,?6)",
        host, thread_id, draft.text, static_cast<std::int64_t>(draft.selection_start),
        static_cast<std::int64_t>(draft.selection_end), static_cast<std::int64_t>(draft.reversed)));
    if (!row) return row;
    // Every stored image the draft no longer holds goes, whatever this run has seen of the rows.
    std::string numbers;
    // Images 2 and 5 give the list 2,5, and all other images of the draft are deleted. Without
    // images the list is empty; SQLite accepts NOT IN () as true for each row, so all of them go.
    // Joining the text is possible because it holds only digits and commas.
    for (const auto& image : draft.images) {
      if (!numbers.empty()) numbers += ',';
      numbers += std::to_string(image.number);
    }
    auto gone = done(db_.execute(
        "DELETE FROM draft_images WHERE host = ?1 AND thread_id = ?2 AND n NOT IN (" + numbers + ")", host, thread_id));
    if (!gone) return gone;
    for (const auto& image : draft.images) {
      // The same bytes as the row holds: a keystroke rewrites no image.
      if (auto held = written.find(image.number); held != written.end() && held->second == image.bytes) continue;
      // Reached for a new image number or a different buffer under a known one; OR REPLACE covers
      // the second case. A null buffer is stored as empty bytes.
      auto put = done(db_.execute(
          "INSERT OR REPLACE INTO draft_images (host, thread_id, n, mime, bytes) VALUES (?1,?2,?3,?4,?5)", host,
          thread_id, static_cast<std::int64_t>(image.number), image.mime,
          sqlite::Blob{image.bytes ? std::string_view(*image.bytes) : std::string_view()}));
      if (!put) return put;
    }
    return {};
  });
  written.clear();
  // After a failure nothing is known of the rows: the next save writes every image.
  if (outcome) {
    // Holding the shared pointers also keeps the buffers alive, so a later image cannot turn up at
    // a freed address and pass for the stored one.
    for (const auto& image : draft.images) written[image.number] = image.bytes;
  }
  return outcome;
}

Result<void> DesktopCache::clear_draft(const std::string& host, const std::string& thread_id) {
  // Forgotten before the rows go. Otherwise a later draft with the same buffer would be taken as
  // stored and its image would not be written again.
  draft_images_.erase({host, thread_id});
  auto text = done(db_.execute("DELETE FROM drafts WHERE host = ?1 AND thread_id = ?2", host, thread_id));
  if (!text) return text;
  return done(db_.execute("DELETE FROM draft_images WHERE host = ?1 AND thread_id = ?2", host, thread_id));
}

// Returns the pending changes, or an empty list if there is no row or the query fails.
std::vector<Change> DesktopCache::read_outbox(const std::string& host) {
  auto value = first_row(db_.query("SELECT json FROM outbox WHERE host = ?1", host), [](const sqlite::Query& q) {
    Columns c(q);
    std::string text = c.utf8_text();
    return c.finish(std::move(text));
  });
  return value && *value ? decode_outbox(**value) : std::vector<Change>{};
}

// The whole list is one JSON value in one row per host, so each call must pass all pending
// changes, not only the new ones.
Result<void> DesktopCache::write_outbox(const std::string& host, const std::vector<Change>& changes) {
  return done(db_.execute("INSERT OR REPLACE INTO outbox (host, json) VALUES (?1, ?2)", host, serialize_change(changes)));
}

namespace {
// The tables that have a host column, used for deleting and renaming a host. A new table with such
// a column belongs here, or its rows would stay under the old name. The tables shared across hosts
// have no such column and would make the statements fail.
constexpr std::string_view kHostTables[] = {"projects", "links",  "threads", "transcript", "models",      "outbox",
                                            "seen",     "snoozed", "pinned", "drafts",     "draft_images"};
}  // namespace

// Drops only the memory of the host's images and leaves the rows alone. The map's key is the pair
// of host and thread id.
void DesktopCache::forget_draft_images(const std::string& host) {
  std::erase_if(draft_images_, [&](const auto& entry) { return entry.first.first == host; });
}

// The memory goes first, so that after a failure halfway through the tables nothing in it claims
// rows that are already gone.
Result<void> DesktopCache::delete_host_rows(const std::string& host) {
  written_threads_.erase(host);
  list_frames_.erase(host);
  forget_draft_images(host);
  for (const auto table : kHostTables) {
    if (auto deleted = done(db_.execute("DELETE FROM " + std::string(table) + " WHERE host = ?1", host)); !deleted) {
      return deleted;
    }
  }
  return {};
}

// Moves all rows of one host to another name in a single transaction, replacing whatever the new
// name held. The two names must differ, because the target's rows are deleted before the move.
// Clearing the thread memory for all hosts only costs each of them one full rewrite at its next
// list.
Result<void> DesktopCache::rename_host_rows(const std::string& from, const std::string& to) {
  written_threads_.clear();
  list_frames_.clear();
  forget_draft_images(from);
  forget_draft_images(to);
  return in_transaction([&]() -> Result<void> {
    for (const auto table : kHostTables) {
      const std::string name(table);
      // The target's rows go first, since a moved row with the same key would otherwise violate
      // the primary key.
      if (auto deleted = done(db_.execute("DELETE FROM " + name + " WHERE host = ?1", to)); !deleted) return deleted;
      if (auto moved = done(db_.execute("UPDATE " + name + " SET host = ?2 WHERE host = ?1", from, to)); !moved) {
        return moved;
      }
    }
    return {};
  });
}

// A snooze counts only while its thread has not changed since. With a mark at 100, a thread last
// updated at 100 is returned and one updated at 120 is not, though both marks are deleted. The
// join also drops marks of threads not in the table, so the thread list must be stored beforehand.
Result<std::vector<std::string>> DesktopCache::take_snoozed(const std::string& host) {
  return take_marks(db_, host,
                    "SELECT s.thread_id FROM snoozed s JOIN threads t ON t.host = s.host AND t.id = s.thread_id "
                    "WHERE s.host = ?1 AND t.updated_at <= s.updated_at",
                    "snoozed", thread_id_from_row);
}

Result<std::vector<std::string>> DesktopCache::take_pinned(const std::string& host) {
  return take_marks(db_, host,
                    "SELECT p.thread_id FROM pinned p JOIN threads t ON t.host = p.host AND t.id = p.thread_id "
                    "WHERE p.host = ?1",
                    "pinned", thread_id_from_row);
}

// Returns each thread with the time stored in its mark. Marks of archived threads are deleted
// without being returned.
Result<std::vector<std::pair<std::string, std::int64_t>>> DesktopCache::take_seen(const std::string& host) {
  return take_marks(db_, host,
                    "SELECT s.thread_id, s.updated_at FROM seen s JOIN threads t ON t.host = s.host AND "
                    "t.id = s.thread_id WHERE s.host = ?1 AND t.archived = 0",
                    "seen", [](const sqlite::Query& q) {
                      Columns c(q);
                      std::string id = c.utf8_text();
                      std::int64_t at = c.integer();
                      return c.finish(std::pair(std::move(id), at));
                    });
}

// Sends each kind of message to the method that stores it. Kinds without a branch count as success
// and store nothing. A thread list that comes this way is written without its frame text, so a
// repeat of it is not recognised.
Result<void> write_to_cache(SharedCache& cache, const std::string& host, const protocol::ServerMessage& message) {
  using M = protocol::ServerMessage;
  return cache.with([&](DesktopCache& c) -> Result<void> {
    if (const auto* m = std::get_if<M::Projects>(&message)) return c.replace_projects(host, m->projects);
    if (const auto* m = std::get_if<M::Threads>(&message)) return c.write_threads(host, m->threads);
    if (const auto* m = std::get_if<M::Thread>(&message)) return c.write_transcript(host, m->thread_id, m->entries);
    if (const auto* m = std::get_if<M::Entry>(&message)) return c.upsert_entry(host, m->thread_id, m->entry);
    if (const auto* m = std::get_if<M::Models>(&message)) return c.write_models(host, m->models);
    if (const auto* m = std::get_if<M::Blob>(&message)) {
      // The blob's id is the digest of the decoded bytes, so decoding comes before store_blob,
      // which checks the one against the other.
      auto bytes = text::base64_decode(m->data);
      if (!bytes) return fail("blob " + m->blob_id + " is not base64: not stored");
      return c.store_blob(m->blob_id, m->mime_type, *bytes);
    }
    return {};
  });
}

// Turns a host's raw frame into a message and stores it. A failure to parse is returned in place
// of the message, while a failure to store is reported beside it, so the caller still gets the
// message when the database cannot be written.
TakenFrame take_host_frame(SharedCache& cache, const std::string& host, std::string frame) {
  using M = protocol::ServerMessage;
  // Tried before parsing, so a repeated list costs one string comparison and a copy of the rows.
  // Its result lists no cuts and nothing left out, even if the first arrival did.
  if (auto repeat = cache.with([&](DesktopCache& c) { return c.repeated_thread_list(host, frame); })) {
    return {std::move(*repeat), {}, {}, 0};
  }
  // Only a thread list's text is kept; the tag leads every frame a host writes.
  constexpr std::string_view kListStart = R"({"type":"threads")";
  // Copied now because the frame is moved into the parser next. Other kinds of frame skip the
  // copy. A list whose tag is spelled differently, for instance with a space after the colon, is
  // still stored below but not remembered.
  std::string text = frame.starts_with(kListStart) ? frame : std::string();
  auto read = protocol::read_host_frame(std::move(frame));
  if (!read) return {std::unexpected(std::move(read.error())), {}, {}, 0};
  TakenFrame taken{std::move(read->message), {}, {}, read->left_out};
  // Before the cache or the window sees it: a host can't make either hold
  // or lay out more than the limits.
  taken.cuts = protocol::cut_over_long_texts(*taken.message);
  // Taken after the cuts, so the rows and the remembered list hold the shortened texts, while the
  // text kept for comparison is the frame as it arrived.
  const auto* list = std::get_if<M::Threads>(&*taken.message);
  if (list && !text.empty()) {
    taken.cached = cache.with([&](DesktopCache& c) { return c.write_thread_list(host, *list, std::move(text)); });
  } else {
    taken.cached = write_to_cache(cache, host, *taken.message);
  }
  return taken;
}

}  // namespace velmoran::desktop::services
