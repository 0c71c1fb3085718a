#include "service/storage/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "service/storage/recover.hpp"
#include "service/storage/rows.hpp"

namespace velmoran::service::storage {
namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  origin TEXT,
  created_at INTEGER NOT NULL,
  deleted_at INTEGER
);
CREATE TABLE IF NOT EXISTS threads (
  id TEXT PRIMARY KEY,
  project_id TEXT,
  cwd TEXT NOT NULL,
  workspace TEXT,
  name TEXT,
  renamed INTEGER NOT NULL DEFAULT 0,
  model TEXT,
  effort TEXT,
  tools TEXT,
  parent_id TEXT,
  report TEXT,
  notify TEXT,
  forked_from TEXT,
  forked_at TEXT,
  locked INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  prompted_at INTEGER,
  last_run_ms INTEGER,
  archived_at INTEGER,
  pinned INTEGER NOT NULL DEFAULT 0,
  snoozed_at INTEGER,
  seen_at INTEGER,
  spend_cost REAL NOT NULL DEFAULT 0,
  spend_input INTEGER NOT NULL DEFAULT 0,
  spend_output INTEGER NOT NULL DEFAULT 0,
  spend_cached INTEGER NOT NULL DEFAULT 0,
  entry_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS threads_updated ON threads (updated_at);
CREATE TABLE IF NOT EXISTS entries (
  thread_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  id TEXT NOT NULL,
  parent_id TEXT,
  at INTEGER NOT NULL,
  kind TEXT NOT NULL,
  json TEXT NOT NULL,
  PRIMARY KEY (thread_id, seq)
);
CREATE TABLE IF NOT EXISTS blobs (
  id TEXT PRIMARY KEY,
  mime TEXT NOT NULL,
  bytes BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS usage (
  at INTEGER NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  input INTEGER NOT NULL,
  output INTEGER NOT NULL,
  cache_read INTEGER NOT NULL,
  cache_write INTEGER NOT NULL,
  cost REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS usage_at ON usage (at);
CREATE TABLE IF NOT EXISTS asks (
  thread_id TEXT NOT NULL,
  id TEXT NOT NULL,
  json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (thread_id, id)
);
CREATE VIRTUAL TABLE IF NOT EXISTS entries_fts USING fts5 (thread_id UNINDEXED, text);
CREATE TABLE IF NOT EXISTS message_pins (
  thread_id TEXT NOT NULL,
  entry_id TEXT NOT NULL,
  PRIMARY KEY (thread_id, entry_id)
);
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS api_keys (
  name TEXT PRIMARY KEY,
  hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS proxy_samples (
  at INTEGER NOT NULL,
  account TEXT NOT NULL,
  name TEXT NOT NULL,
  used REAL NOT NULL,
  PRIMARY KEY (at, account, name)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS queued_messages (
  thread_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  id TEXT NOT NULL,
  json TEXT NOT NULL,
  PRIMARY KEY (thread_id, position)
);
CREATE TABLE IF NOT EXISTS running_threads (thread_id TEXT PRIMARY KEY, started_at INTEGER NOT NULL);
)sql";

// Each thread keeps the count of its entries, so a list reads no log. The
// triggers keep it in every write's own transaction, also when an older
// version writes the file, which knows nothing of the count.
constexpr std::string_view kCountTriggers = R"sql(
CREATE TRIGGER entries_counted AFTER INSERT ON entries BEGIN
  UPDATE threads SET entry_count = entry_count + 1 WHERE id = NEW.thread_id;
END;
CREATE TRIGGER entries_uncounted AFTER DELETE ON entries BEGIN
  UPDATE threads SET entry_count = entry_count - 1 WHERE id = OLD.thread_id;
END;
)sql";

Result<bool> exists(sqlite::Database& db, std::string_view sql) {
  auto found = first_row(db.query(sql), [](const sqlite::Query& q) { return q.integer(0); });
  if (!found) return std::unexpected(std::move(found.error()));
  return found->has_value();
}

// A file written before threads kept their count gets the column, the
// count of what it holds and the triggers, all at once.
Result<void> keep_entry_counts(sqlite::Database& db) {
  const auto counted = [&db] {
    return exists(db, "SELECT 1 FROM sqlite_schema WHERE type = 'trigger' AND name = 'entries_counted'");
  };
  auto before = counted();
  if (!before) return std::unexpected(std::move(before.error()));
  if (*before) return {};
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Another process (a running service, a key command) may have added them
  // between the look and the lock.
  auto now = counted();
  if (!now) return std::unexpected(std::move(now.error()));
  if (*now) return {};
  auto column = exists(db, "SELECT 1 FROM pragma_table_info('threads') WHERE name = 'entry_count'");
  if (!column) return std::unexpected(std::move(column.error()));
  if (!*column) {
    if (auto ok = db.exec("ALTER TABLE threads ADD COLUMN entry_count INTEGER NOT NULL DEFAULT 0"); !ok) return ok;
  }
  if (auto ok = db.exec("UPDATE threads SET entry_count = "
                        "(SELECT COUNT(*) FROM entries e WHERE e.thread_id = threads.id)");
      !ok) {
    return ok;
  }
  if (auto ok = db.exec(kCountTriggers); !ok) return ok;
  return tx->commit();
}

// Each append adds a small segment to the full-text index, and its first
// leaf sorts before the leaves of older, merged segments. At the default
// leaf size of 4050 bytes each of those fills a page alone, so the insert
// overflows one and rebalances it with its neighbours and their parent,
// pages that come out unchanged. Leaves of 1000 bytes share pages and
// leave room; segments written before keep theirs until they are merged.
Result<void> keep_index_leaves_small(sqlite::Database& db) {
  auto small = exists(db, "SELECT 1 FROM entries_fts_config WHERE k = 'pgsz' AND v = 1000");
  if (!small) return std::unexpected(std::move(small.error()));
  if (*small) return {};
  return db.exec("INSERT INTO entries_fts (entries_fts, rank) VALUES ('pgsz', 1000)");
}

// Reaches the first row of every table and index through its root: pages
// that opening needs, a few per tree whatever the file's size. Damage found
// later is told by the statement that meets it, with the same advice. A
// partial index cannot be read whole, so it is left out.
Result<void> reach_every_tree(sqlite::Database& db) {
  auto probes = collect_rows(db.query(R"sql(
SELECT CASE s.type WHEN 'table' THEN printf('SELECT 1 FROM "%w" NOT INDEXED LIMIT 1;', s.name)
       ELSE printf('SELECT 1 FROM "%w" INDEXED BY "%w" LIMIT 1;', s.tbl_name, s.name) END
FROM sqlite_schema s
WHERE s.rootpage > 0
  AND NOT EXISTS (SELECT 1 FROM pragma_index_list(s.tbl_name) l WHERE l.name = s.name AND l.partial)
)sql"),
                             [](const sqlite::Query& q) { return q.text(0); });
  if (!probes) return std::unexpected(std::move(probes.error()));
  std::string script;
  for (const auto& probe : *probes) script += probe;
  return db.exec(script);
}

// A damaged file is refused with what to do, at the start or by the first
// statement that finds it, rather than failing its threads with SQLite's
// words alone. The service's own command saves what it still holds: the
// sqlite3 shell of this platform has no .recover, and .dump of a damaged
// file ends in ROLLBACK.
Error damaged(const std::filesystem::path& path, std::string_view finding) {
  return Error(fmt::format("{} is damaged ({}): stop the service (or the desktop that runs it) and run "
                           "`velmoran_service --data-dir {} recover`, which saves what it still holds in a new {} and "
                           "keeps the damaged file beside it, or put back a copy you kept",
                           path.string(), finding, text::shell_quote(path.parent_path().string()),
                           path.filename().string()));
}

// A store that holds nothing beside a damaged one kept aside is likely not
// the one to serve: a save that went wrong, or one moved away by mistake.
Error empty_beside_damaged(const std::filesystem::path& path, const std::filesystem::path& kept) {
  return Error(fmt::format("{} holds no threads, but a damaged store is kept beside it as {}: put the store you mean "
                           "to serve in its place, or move {} out of {} to start with an empty one",
                           path.string(), kept.string(), kept.filename().string(), path.parent_path().string()));
}

void note_list_changes(ListChanges& changes, std::string_view table, std::int64_t row) {
  if (table == "threads") {
    changes.threads.insert(row);
  } else if (table == "asks") {
    changes.asks = true;
  } else if (table == "message_pins") {
    changes.pins = true;
  } else if (table == "projects") {
    changes.projects = true;
  }
}

// The database holds every conversation: a new file is made readable by the
// owner alone (SQLite gives its -wal and -shm files the same mode).
Result<void> create_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(system_error(fmt::format("open {}", path.string()), errno));
  }
  ::close(fd);
  return {};
}

// One made by another program (the sqlite3 shell, a copy) keeps the mode it
// was given: it, and the -wal and -shm beside it, become the owner's alone
// when others may read them. SQLite keeps those beside the file a link
// leads to. A file private already is left as it is, whoever owns it.
Result<void> keep_private(const std::filesystem::path& path) {
  std::error_code ec;
  const auto file = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(system_error("check " + path.string(), ec.value()));
  for (const auto& name : {file, std::filesystem::path(file.string() + "-wal"),
                           std::filesystem::path(file.string() + "-shm")}) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 || (st.st_mode & 077) == 0) continue;
    auto made = fs::make_owner_only(name);
    if (!made) return std::unexpected(std::move(made.error()));
    if (*made) log::warn("velmoran_service", name.string() + " was readable by others: it is the owner's alone now");
  }
  return {};
}

}  // namespace

Result<Store> open_store(const std::filesystem::path& path) {
  if (auto ok = platform::create_private_dirs(path.parent_path()); !ok) return std::unexpected(ok.error());
  const auto kept = kept_damaged(path);
  std::error_code size_ec;
  if (!kept.empty() && (std::filesystem::file_size(path, size_ec) == 0 || size_ec)) {
    return std::unexpected(empty_beside_damaged(path, kept.back()));
  }
  if (auto ok = create_private_file(path); !ok) return std::unexpected(ok.error());
  if (auto ok = keep_private(path); !ok) return std::unexpected(ok.error());

  auto open_failed = [&](Error error) {
    return std::unexpected(std::move(error).context(fmt::format("open {}", path.string())));
  };
  auto db = sqlite::Database::open(path.string());
  if (!db) return open_failed(std::move(db.error()));

  // SQLite reads the file only now, its header and schema, so a file that
  // is no database or has a damaged schema fails here.
  {
    auto old = first_row(db->query("SELECT 1 FROM pragma_table_info('threads') WHERE name = 'thinking_level'"),
                         [](const sqlite::Query& q) { return q.integer(0); });
    if (!old) {
      if (db->found_damage()) return std::unexpected(damaged(path, old.error().message));
      return open_failed(std::move(old.error()));
    }
    if (*old) return std::unexpected(from_old_version(path));
  }
  if (!kept.empty()) {
    auto holds = exists(*db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'threads'");
    if (holds && *holds) holds = exists(*db, "SELECT 1 FROM threads LIMIT 1");
    if (!holds) {
      if (db->found_damage()) return std::unexpected(damaged(path, holds.error().message));
      return open_failed(std::move(holds.error()));
    }
    if (!*holds) return std::unexpected(empty_beside_damaged(path, kept.back()));
  }
  advise_on_damage(*db, path);
  if (auto ok = reach_every_tree(*db); !ok) return std::unexpected(ok.error());

  // SQLite reports the mode it settled on; it is not checked.
  if (auto ok = db->exec("PRAGMA journal_mode = WAL"); !ok) return std::unexpected(ok.error());
  if (auto ok = db->exec(kSchema); !ok) return std::unexpected(ok.error());
  if (auto ok = keep_entry_counts(*db); !ok) return std::unexpected(ok.error());
  if (auto ok = keep_index_leaves_small(*db); !ok) return std::unexpected(ok.error());
  Store store{std::move(*db)};
  store.db.on_row_change([changes = store.changes.get()](std::string_view table, std::int64_t row) {
    note_list_changes(*changes, table, row);
  });
  return store;
}

Error from_old_version(const std::filesystem::path& path) {
  return Error(fmt::format("{} is from Velmoran 0.0.9 or older: start Velmoran 0.0.10 on it once, which converts it",
                           path.string()));
}

void advise_on_damage(sqlite::Database& db, const std::filesystem::path& path) {
  db.on_damage([path](std::string_view finding) { return damaged(path, finding); });
}

ListChanges take_list_changes(Store& store) { return std::exchange(*store.changes, {}); }

Result<std::string> service_id(Store& store) {
  const std::string candidate = ids::random_hex_id(32);
  if (auto ok = store.db.execute("INSERT OR IGNORE INTO meta (key, value) VALUES ('service_id', ?1)", candidate);
      !ok) {
    return std::unexpected(ok.error());
  }
  auto q = store.db.query("SELECT value FROM meta WHERE key = 'service_id'");
  if (!q) return std::unexpected(q.error());
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("the service id was not stored");
  return q->text(0);
}

}  // namespace velmoran::service::storage

