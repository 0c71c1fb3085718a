#pragma once

// A thin owner of one SQLite connection: statements are prepared once and
// kept by their text, parameters are numbered, columns are read with their
// stored type checked, and every failure is an error value carrying SQLite's
// own message.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velmoran::sqlite {

// Makes the error of a failure that found the file damaged, from SQLite's
// message: the owner of a file knows what its user can do about that.
using DamageHook = std::function<Error(std::string_view message)>;

// Bytes bound as a BLOB rather than as text.
struct Blob {
  std::string_view bytes;
};

// A statement in use: bound, stepped, and reset when it goes out of scope so
// the cached statement is ready for its next use. While one Query holds a
// cached statement, another use of the same text gets a statement of its own.
class Query {
 public:
  // `in_use` is the cache's mark on a cached statement; null: owned here.
  // `damage` is the connection's hook.
  Query(sqlite3_stmt* stmt, bool* in_use, const DamageHook* damage) : stmt_(stmt), in_use_(in_use), damage_(damage) {}
  Query(Query&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)),
        in_use_(std::exchange(other.in_use_, nullptr)),
        damage_(other.damage_) {}
  Query& operator=(Query&&) = delete;
  ~Query();

  // True while a row is ready, false once the statement is done.
  Result<bool> step();

  // Column readers; each fails when the stored value has another type.
  [[nodiscard]] Result<std::int64_t> integer(int column) const;
  [[nodiscard]] Result<double> real(int column) const;
  [[nodiscard]] Result<std::string> text(int column) const;
  [[nodiscard]] Result<std::optional<std::string>> optional_text(int column) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> optional_integer(int column) const;
  // A BLOB's bytes; an empty one gives none, NULL fails.
  [[nodiscard]] Result<std::string> blob(int column) const;

  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view value);
  Result<void> bind(int index, std::nullptr_t);
  Result<void> bind(int index, Blob value);
  // Fails unless the statement takes exactly `given` parameters: an unbound
  // one would silently read as NULL.
  [[nodiscard]] Result<void> expect_parameters(int given) const;
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, std::int64_t>)
  Result<void> bind(int index, T value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  Result<void> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  Result<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }

 private:
  [[nodiscard]] Result<void> expect_type(int column, int type) const;
  sqlite3_stmt* stmt_;
  bool* in_use_;
  const DamageHook* damage_;
};

struct OpenOptions {
  bool create = true;
  int busy_timeout_ms = 5000;
};

class Database {
 public:
  // Opens read-write with URI names and extended result codes, without
  // SQLite's own connection mutex: the owner serialises all use.
  static Result<Database> open(const std::string& path, const OpenOptions& options = {});

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Runs a script of statements without parameters.
  Result<void> exec(std::string_view script);
  // Puts the file's journal in WAL mode. Two connections that do so on a
  // new file at once race for its write lock from a read lock, which SQLite
  // refuses at once ("database is locked") rather than wait and risk a
  // deadlock: the refused one tries again, within the busy timeout.
  Result<void> use_write_ahead_log();

  // A cached statement with the arguments bound to ?1, ?2, ...
  template <class... Args>
  Result<Query> query(std::string_view sql, const Args&... args) {
    auto q = prepare(sql);
    if (!q) return std::unexpected(std::move(q.error()));
    if (auto counted = q->expect_parameters(static_cast<int>(sizeof...(Args))); !counted) {
      return std::unexpected(std::move(counted.error()));
    }
    int index = 0;
    Result<void> bound;
    // Binds in order and stops at the first failure.
    (void)(((bound = q->bind(++index, args)).has_value()) && ...);
    if (!bound) return std::unexpected(std::move(bound.error()));
    return q;
  }

  // Runs one statement to its end; returns the rows it changed.
  template <class... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
    auto q = query(sql, args...);
    if (!q) return std::unexpected(std::move(q.error()));
    for (;;) {
      auto row = q->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
    }
    return changes();
  }

  [[nodiscard]] std::int64_t changes() const;
  // The file of the main database; empty for an in-memory or temporary one.
  [[nodiscard]] std::string file_name() const;

  // Told the table and rowid of every row a statement on this connection
  // inserts, updates or deletes, a trigger's rows included (tables WITHOUT
  // ROWID are not told). It runs inside the statement: it must not use the
  // connection. Replaces the hook set before.
  using RowHook = std::function<void(std::string_view table, std::int64_t rowid)>;
  void on_row_change(RowHook hook);
  // The extended result code of the last failure on this connection.
  [[nodiscard]] int extended_code() const;
  // Whether the last failure on this connection found the file damaged
  // (SQLITE_CORRUPT in any of its extended forms).
  [[nodiscard]] bool found_damage() const;
  // From now on every failure of this connection that finds the file
  // damaged or no database (SQLITE_CORRUPT, SQLITE_NOTADB) is `hook`'s error,
  // whichever statement met it.
  void on_damage(DamageHook hook);

 private:
  explicit Database(sqlite3* db);
  Result<Query> prepare(std::string_view sql);

  struct Close {
    void operator()(sqlite3* db) const;
  };
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const;
  };
  // Declared before the connection, which holds its address, so it outlives it.
  std::unique_ptr<RowHook> row_hook_;
  // Its address is in every Query, so it stays put when the Database moves.
  std::unique_ptr<DamageHook> damage_hook_ = std::make_unique<DamageHook>();
  // Declared after the connection so the statements are finalized first.
  std::unique_ptr<sqlite3, Close> db_;
  std::chrono::milliseconds busy_timeout_{0};
  struct Cached {
    std::unique_ptr<sqlite3_stmt, Finalize> stmt;
    std::unique_ptr<bool> in_use = std::make_unique<bool>(false);
  };
  std::unordered_map<std::string, Cached> cache_;
};

}  // namespace velmoran::sqlite
