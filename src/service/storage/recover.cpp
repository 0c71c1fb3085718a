#include "service/storage/recover.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/fs.hpp"
#include "protocol/entry.hpp"
#include "service/storage/database.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/rows.hpp"

namespace velmoran::service::storage {
namespace {

namespace stdfs = std::filesystem;

constexpr std::int64_t kChunk = 512;
constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();

// The damaged file as ATTACH opens it: read-only, so not even a checkpoint
// of its -wal writes to it.
std::string read_only_uri(const stdfs::path& path) {
  std::string out = "file:";
  for (unsigned char c : path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~/").find(static_cast<char>(c)) != std::string_view::npos;
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out + "?mode=ro";
}

std::string identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// A read of the damaged file: what it gave, and whether damage ended it.
// Any other failure (of the new file: a full disk, say) ends the recovery.
template <class T>
struct Read {
  T value{};
  bool damaged = false;
};

class Copier {
 public:
  Copier(Store& store, const TableTold& told) : db_(store.db), told_(told) {}

  // The rowids from `from` on, up to a chunk of them, as far as they read.
  Result<Read<std::vector<std::int64_t>>> rowids(const std::string& table, std::int64_t from, std::int64_t limit) {
    Read<std::vector<std::int64_t>> out;
    auto q = db_.query(
        fmt::format("SELECT rowid FROM old.{} NOT INDEXED WHERE rowid >= ?1 ORDER BY rowid LIMIT ?2", table), from,
        limit);
    if (!q) return damage_or(std::move(q.error()), std::move(out));
    for (;;) {
      auto row = q->step();
      if (!row) return damage_or(std::move(row.error()), std::move(out));
      if (!*row) return out;
      auto id = q->integer(0);
      if (!id) return std::unexpected(std::move(id.error()));
      out.value.push_back(*id);
    }
  }

  // The first rowid from `from` on where the table reads again, past the
  // part that fails (a damaged page, or a whole subtree of them); none when
  // nothing readable follows. Damage spans a run of rowids, so the place is
  // found by steps that double, then halving back.
  Result<std::optional<std::int64_t>> resume_after(const std::string& table, std::int64_t from) {
    // Rowids span the whole signed range: distances are unsigned.
    const auto distance = [](std::int64_t a, std::int64_t b) {
      return static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
    };
    const auto ahead = [](std::int64_t a, std::uint64_t by) {
      return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + by);
    };
    auto probe = [&](std::int64_t at) { return rowids(table, at, 1); };
    std::int64_t bad = from;
    auto first = probe(from);
    if (!first) return std::unexpected(std::move(first.error()));
    if (!first->damaged) return first->value.empty() ? std::nullopt : std::optional(first->value.front());
    std::int64_t good = 0;
    std::optional<std::int64_t> found;
    for (std::uint64_t step = 1;; step = step > distance(bad, kHighest) / 2 ? distance(bad, kHighest) : step * 2) {
      if (bad == kHighest) return std::nullopt;
      const std::int64_t at = ahead(bad, step);
      auto p = probe(at);
      if (!p) return std::unexpected(std::move(p.error()));
      if (!p->damaged) {
        good = at;
        found = p->value.empty() ? std::nullopt : std::optional(p->value.front());
        break;
      }
      bad = at;
    }
    while (distance(bad, good) > 1) {
      const std::int64_t mid = ahead(bad, distance(bad, good) / 2);
      auto p = probe(mid);
      if (!p) return std::unexpected(std::move(p.error()));
      if (p->damaged) {
        bad = mid;
      } else {
        good = mid;
        found = p->value.empty() ? std::nullopt : std::optional(p->value.front());
      }
    }
    return found;
  }

  // Copies the rows read, all at once, or one by one where some of them (a
  // long value's overflow pages, say) fail to read. Counted, not bounded, so
  // the scan never steps on to a damaged page past the last of them.
  Result<void> copy_rows(const std::string& table, const std::string& columns, const std::vector<std::int64_t>& ids,
                         SavedTable& saved) {
    auto all = db_.execute(
        fmt::format("INSERT INTO main.{0} ({1}) SELECT {1} FROM old.{0} NOT INDEXED WHERE rowid >= ?1 "
                    "ORDER BY rowid LIMIT ?2",
                    table, columns),
        ids.front(), static_cast<std::int64_t>(ids.size()));
    if (all) {
      saved.rows += static_cast<std::uint64_t>(*all);
      return {};
    }
    if (!db_.found_damage()) return std::unexpected(std::move(all.error()));
    const std::string one_row =
        fmt::format("INSERT INTO main.{0} ({1}) SELECT {1} FROM old.{0} NOT INDEXED WHERE rowid = ?1", table, columns);
    for (const std::int64_t id : ids) {
      auto one = db_.execute(one_row, id);
      if (one) {
        saved.rows += static_cast<std::uint64_t>(*one);
      } else if (db_.found_damage()) {
        saved.whole = false;
      } else {
        return std::unexpected(std::move(one.error()));
      }
    }
    return {};
  }

  Result<void> copy_table(const std::string& table, const std::string& columns, bool rowid, SavedTable& saved) {
    if (!rowid) {
      // Keyed by its own columns: taken whole or not at all.
      auto all = db_.execute(fmt::format("INSERT INTO main.{0} ({1}) SELECT {1} FROM old.{0}", table, columns));
      if (all) {
        saved.rows = static_cast<std::uint64_t>(*all);
        return {};
      }
      if (!db_.found_damage()) return std::unexpected(std::move(all.error()));
      saved.whole = false;
      return {};
    }
    std::optional<std::int64_t> from = kLowest;
    while (from) {
      auto ids = rowids(table, *from, kChunk);
      if (!ids) return std::unexpected(std::move(ids.error()));
      if (!ids->value.empty()) {
        if (auto ok = copy_rows(table, columns, ids->value, saved); !ok) return ok;
        told_(saved, false);
      }
      const std::int64_t next = ids->value.empty() ? *from : ids->value.back() + (ids->value.back() < kHighest);
      if (ids->damaged) {
        saved.whole = false;
        auto resumed = resume_after(table, next);
        if (!resumed) return std::unexpected(std::move(resumed.error()));
        from = *resumed;
      } else if (static_cast<std::int64_t>(ids->value.size()) < kChunk || ids->value.back() == kHighest) {
        from.reset();
      } else {
        from = next;
      }
    }
    return {};
  }

 private:
  template <class T>
  Result<Read<T>> damage_or(Error error, Read<T> so_far) {
    if (!db_.found_damage()) return std::unexpected(std::move(error));
    so_far.damaged = true;
    return so_far;
  }

  sqlite::Database& db_;
  const TableTold& told_;
};

// A table of the new store, whose columns that the damaged file has too are
// copied.
struct Table {
  std::string name;
  bool rowid = true;
};

Result<std::vector<Table>> tables_of_new_store(sqlite::Database& db) {
  return collect_rows(db.query("SELECT s.name, l.wr FROM main.sqlite_schema s "
                               "JOIN pragma_table_list l ON l.schema = 'main' AND l.name = s.name "
                               "WHERE s.type = 'table' AND l.type = 'table' AND s.name NOT LIKE 'sqlite_%' "
                               "ORDER BY s.rowid"),
                      [](const sqlite::Query& q) -> Result<Table> {
                        Columns c(q);
                        Table t{c.text(), !c.flag()};
                        return c.finish(std::move(t));
                      });
}

Result<std::string> shared_columns(sqlite::Database& db, const std::string& table) {
  auto names = collect_rows(db.query("SELECT n.name FROM pragma_table_info(?1, 'main') n "
                                     "JOIN pragma_table_info(?1, 'old') o ON o.name = n.name ORDER BY n.cid",
                                     table),
                            [](const sqlite::Query& q) { return q.text(0); });
  if (!names) return std::unexpected(std::move(names.error()));
  std::string out;
  for (const auto& name : *names) out += (out.empty() ? "" : ", ") + identifier(name);
  return out;
}

// The search index of the saved entries, made again from their bodies.
Result<void> index_saved_entries(Store& store) {
  struct Row {
    std::int64_t rowid;
    std::string thread_id;
    std::string json;
  };
  for (std::int64_t after = kLowest;;) {
    auto rows = collect_rows(
        store.db.query("SELECT rowid, thread_id, json FROM main.entries WHERE rowid > ?1 ORDER BY rowid LIMIT ?2",
                       after, kChunk),
        [](const sqlite::Query& q) -> Result<Row> {
          Columns c(q);
          Row r{c.integer(), c.text(), c.text()};
          return c.finish(std::move(r));
        });
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return {};
    auto tx = Transaction::begin(store.db);
    if (!tx) return std::unexpected(std::move(tx.error()));
    for (auto& row : *rows) {
      if (auto ok = index_entry_text(store, row.thread_id, protocol::parse_body_json(std::move(row.json))); !ok) {
        return ok;
      }
    }
    if (auto ok = tx->commit(); !ok) return ok;
    after = rows->back().rowid;
  }
}

Result<std::string> single_text(sqlite::Database& db, std::string_view sql) {
  auto value = first_row(db.query(sql), [](const sqlite::Query& q) { return q.text(0); });
  if (!value) return std::unexpected(std::move(value.error()));
  return value->value_or("");
}

Result<Recovery> copy_into(Store& store, const stdfs::path& from, const TableTold& told) {
  auto& db = store.db;
  Recovery out;
  if (auto ok = db.execute("ATTACH DATABASE ?1 AS old", read_only_uri(from)); !ok) return std::unexpected(ok.error());
  // Its list of tables is needed to read anything of it.
  auto old_version = first_row(db.query("SELECT 1 FROM pragma_table_info('threads', 'old') WHERE name = 'thinking_level'"),
                               [](const sqlite::Query& q) { return q.integer(0); });
  if (!old_version) {
    return std::unexpected(std::move(old_version.error()).context(
        fmt::format("{}'s list of tables cannot be read, so nothing of it can be saved", from.string())));
  }
  if (*old_version) return std::unexpected(from_old_version(from));
  auto tables = tables_of_new_store(db);
  if (!tables) return std::unexpected(std::move(tables.error()));
  // What each thread held, to tell the threads that lost entries.
  if (auto ok = db.exec("CREATE TEMP TABLE had (id TEXT PRIMARY KEY, entry_count INTEGER NOT NULL)"); !ok) {
    return std::unexpected(ok.error());
  }
  Copier copier(store, told);
  for (const Table& table : *tables) {
    auto columns = shared_columns(db, table.name);
    if (!columns) return std::unexpected(std::move(columns.error()));
    if (columns->empty()) continue;  // a table the file never had
    SavedTable saved{table.name};
    if (table.name == "entries") {
      // The triggers count what is saved. A file of a version that kept no
      // count tells no loss.
      if (auto ok = db.exec("INSERT INTO temp.had SELECT id, entry_count FROM main.threads; "
                            "UPDATE main.threads SET entry_count = 0");
          !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (auto ok = copier.copy_table(identifier(table.name), *columns, table.rowid, saved); !ok) {
      return std::unexpected(ok.error());
    }
    out.damaged = out.damaged || !saved.whole;
    told(saved, true);
    out.tables.push_back(std::move(saved));
  }
  if (auto ok = index_saved_entries(store); !ok) return std::unexpected(ok.error());

  auto threads = first_row(db.query("SELECT count(*) FROM main.threads"), [](const sqlite::Query& q) { return q.integer(0); });
  if (!threads) return std::unexpected(std::move(threads.error()));
  out.threads = loaded_count(threads->value_or(0));
  auto part = collect_rows(db.query("SELECT t.id, t.name, h.entry_count, t.entry_count FROM main.threads t "
                                    "JOIN temp.had h ON h.id = t.id WHERE h.entry_count > t.entry_count ORDER BY t.rowid"),
                           [](const sqlite::Query& q) -> Result<PartThread> {
                             Columns c(q);
                             PartThread p{c.text(), c.optional_text(), loaded_count(c.integer()),
                                          loaded_count(c.integer())};
                             return c.finish(std::move(p));
                           });
  if (!part) return std::unexpected(std::move(part.error()));
  out.part_threads = std::move(*part);
  // Damage in an index or the search index leaves every row readable.
  if (!out.damaged) {
    auto checked = single_text(db, "PRAGMA old.quick_check(1)");
    out.damaged = !checked || *checked != "ok";
  }
  if (auto ok = db.exec("DETACH DATABASE old"); !ok) return std::unexpected(ok.error());
  auto checked = single_text(db, "PRAGMA main.integrity_check(1)");
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (*checked != "ok") return fail("the saved store does not check whole: " + *checked);
  // One file, no -wal beside it, for the move into place.
  if (auto ok = db.exec("PRAGMA main.journal_mode = DELETE"); !ok) return std::unexpected(ok.error());
  return out;
}

// Renames without replacing a file of the new name; false when one is there.
Result<bool> rename_new(const stdfs::path& from, const stdfs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  return std::unexpected(system_error(fmt::format("move {} to {}", from.string(), to.string()), errno));
}

}  // namespace

Result<Recovery> recover_store(const stdfs::path& from, const stdfs::path& to,
                               const TableTold& told) {
  Result<Recovery> out = fail("");
  {
    auto store = open_store(to);
    if (!store) return std::unexpected(std::move(store.error()));
    // Failures of the damaged file are read, not advised on.
    store->db.on_damage({});
    out = copy_into(*store, from, told);
  }
  return out;
}

Result<stdfs::path> put_saved_in_place(const stdfs::path& saved, const stdfs::path& path, std::int64_t now_ms) {
  const std::string base = fmt::format("{}.damaged-{:%Y%m%d-%H%M%S}", path.string(),
                                       std::chrono::sys_seconds(std::chrono::seconds(now_ms / 1000)));
  stdfs::path kept;
  for (int n = 1;; ++n) {
    kept = n == 1 ? base : fmt::format("{}-{}", base, n);
    auto moved = rename_new(path, kept);
    if (!moved) return std::unexpected(std::move(moved.error()));
    if (*moved) break;
  }
  for (const char* companion : {"-wal", "-shm"}) {
    const stdfs::path name = path.string() + companion;
    std::error_code ec;
    if (!stdfs::exists(name, ec)) continue;
    auto moved = rename_new(name, kept.string() + companion);
    if (!moved || !*moved) {
      // Back together, so the file is never parted from its -wal.
      (void)rename_new(kept, path);
      if (!moved) return std::unexpected(std::move(moved.error()));
      return fail(fmt::format("{}{} is there already: move it away", kept.string(), companion));
    }
  }
  std::error_code ec;
  stdfs::rename(saved, path, ec);
  if (ec) {
    return std::unexpected(Error(ec.message()).context(
        fmt::format("move {} to {} (the damaged file is kept as {})", saved.string(), path.string(), kept.string())));
  }
  fs::sync_directory(path.parent_path());
  return kept;
}

std::vector<stdfs::path> kept_damaged(const stdfs::path& path) {
  const std::string prefix = path.filename().string() + ".damaged-";
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(path.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || name.ends_with("-wal") || name.ends_with("-shm")) continue;
    out.push_back(entry.path());
  }
  std::ranges::sort(out);
  return out;
}

}  // namespace velmoran::service::storage
