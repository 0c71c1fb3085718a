/*
 * Wraps a SQLite connection and its prepared statements, turning SQLite's result codes into error
 * values. `Database::prepare` lends a statement from the cache or compiles one; the `Query` it
 * returns binds, steps and reads columns, and on destruction gives the statement back or finalizes
 * it. SQLite failures after opening pass through `failure`, which consults the connection's damage
 * hook. A `Query` points into the cache and at that hook, so it must not outlive them.
 */
#include "base/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace velmoran::sqlite {
namespace {

// The one place a failure becomes an error.
std::unexpected<Error> failure(sqlite3* db, const DamageHook* damage) {
  // The low byte is the primary code, so extended forms match too: SQLITE_CORRUPT_VTAB is 267, and
  // 267 & 0xff is 11, SQLITE_CORRUPT.
  const int code = sqlite3_extended_errcode(db) & 0xff;
  if (damage != nullptr && *damage && (code == SQLITE_CORRUPT || code == SQLITE_NOTADB)) {
    return std::unexpected((*damage)(sqlite3_errmsg(db)));
  }
  return fail(sqlite3_errmsg(db));
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

}  // namespace

Query::~Query() {
  if (stmt_ == nullptr) return;
  if (in_use_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // The result is ignored because a reset repeats the error of the last step, which `step` has
  // already reported.
  sqlite3_reset(stmt_);
  // A reset keeps the bound values, so they are cleared or the next user would inherit them.
  sqlite3_clear_bindings(stmt_);
  *in_use_ = false;
}

Result<bool> Query::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return failure(sqlite3_db_handle(stmt_), damage_);
}

// Checks the stored type before a read, since SQLite's column functions would convert silently:
// text `abc` read as an integer would give 0.
Result<void> Query::expect_type(int column, int type) const {
  int actual = sqlite3_column_type(stmt_, column);
  if (actual == type) return {};
  return fail(fmt::format("column {} ({}) holds {}, not {}", column,
                          sqlite3_column_name(stmt_, column), type_name(actual),
                          type_name(type)));
}

Result<std::int64_t> Query::integer(int column) const {
  if (auto ok = expect_type(column, SQLITE_INTEGER); !ok) return std::unexpected(ok.error());
  return sqlite3_column_int64(stmt_, column);
}

Result<double> Query::real(int column) const {
  if (auto ok = expect_type(column, SQLITE_FLOAT); !ok) return std::unexpected(ok.error());
  return sqlite3_column_double(stmt_, column);
}

Result<std::string> Query::text(int column) const {
  if (auto ok = expect_type(column, SQLITE_TEXT); !ok) return std::unexpected(ok.error());
  // Fetched before the byte count, as this call may convert the value and change its size; the
  // explicit length keeps embedded NUL bytes.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<std::optional<std::string>> Query::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

Result<std::optional<std::int64_t>> Query::optional_integer(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return integer(column);
}

Result<std::string> Query::blob(int column) const {
  if (auto ok = expect_type(column, SQLITE_BLOB); !ok) return std::unexpected(ok.error());
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  // SQLite returns a null pointer for a zero-length blob, so no string is built from it.
  return size == 0 ? std::string() : std::string(bytes, size);
}

Result<void> Query::expect_parameters(int given) const {
  const int wanted = sqlite3_bind_parameter_count(stmt_);
  if (wanted == given) return {};
  return fail(fmt::format("the statement takes {} parameters but was given {}", wanted, given));
}

Result<void> Query::bind(int index, Blob value) {
  // A null pointer would bind NULL: an empty blob is a zero-length one.
  const int rc = value.bytes.empty()
                     ? sqlite3_bind_zeroblob(stmt_, index, 0)
                     : sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) {
    return failure(sqlite3_db_handle(stmt_), damage_);
  }
  return {};
}

Result<void> Query::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return failure(sqlite3_db_handle(stmt_), damage_);
  return {};
}

Result<void> Query::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return failure(sqlite3_db_handle(stmt_), damage_);
  return {};
}

Result<void> Query::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go before the first
  // step.
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    return failure(sqlite3_db_handle(stmt_), damage_);
  }
  return {};
}

Result<void> Query::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return failure(sqlite3_db_handle(stmt_), damage_);
  return {};
}

void Database::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void Database::Finalize::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Database::Database(sqlite3* db) : db_(db) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() { cache_.clear(); }

Result<Database> Database::open(const std::string& path, const OpenOptions& options) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Owned before the check, because SQLite usually hands back a handle even when opening fails,
  // and that must be closed too.
  Database db(raw);
  if (rc != SQLITE_OK) {
    // No handle means there was no memory for one, so the message comes from the code alone.
    if (raw == nullptr) return fail(sqlite3_errstr(rc));
    return failure(raw, nullptr);
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, options.busy_timeout_ms);
  db.busy_timeout_ = std::chrono::milliseconds(options.busy_timeout_ms);
  return db;
}

Result<void> Database::use_write_ahead_log() {
  const auto until = std::chrono::steady_clock::now() + busy_timeout_;
  for (;;) {
    auto set = exec("PRAGMA journal_mode = WAL");
    // The deadline is tested after the attempt, so a zero timeout still gives one try; errors
    // other than busy return at once.
    if (set || (extended_code() & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= until) return set;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<void> Database::exec(std::string_view script) {
  std::string text(script);
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failure(db_.get(), damage_hook_.get());
  }
  return {};
}

// Three cases: a cached statement that is free is lent out, one already lent leads to a separate
// uncached statement, and new text is compiled and cached. Nested queries with the same SQL thus
// never step one another's cursor.
Result<Query> Database::prepare(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  bool cache = it == cache_.end();
  if (!cache && !*it->second.in_use) {
    *it->second.in_use = true;
    return Query(it->second.stmt.get(), it->second.in_use.get(), damage_hook_.get());
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_.get(), key.data(), static_cast<int>(key.size()),
                         cache ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr) != SQLITE_OK) {
    return failure(db_.get(), damage_hook_.get());
  }
  if (!cache) return Query(stmt, nullptr, damage_hook_.get());
  // Reached only after a successful compile, so a failed text leaves no entry.
  auto& entry = cache_[std::move(key)];
  entry.stmt.reset(stmt);
  *entry.in_use = true;
  return Query(stmt, entry.in_use.get(), damage_hook_.get());
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_.get()); }

std::string Database::file_name() const {
  const char* name = sqlite3_db_filename(db_.get(), "main");
  return name == nullptr ? std::string() : std::string(name);
}

void Database::on_row_change(RowHook hook) {
  row_hook_ = std::make_unique<RowHook>(std::move(hook));
  auto call = [](void* hook, int, const char*, const char* table, sqlite3_int64 rowid) {
    (*static_cast<RowHook*>(hook))(table, rowid);
  };
  // SQLite keeps this raw address; the hook lives on the heap, so moving the Database does not
  // invalidate it.
  sqlite3_update_hook(db_.get(), call, row_hook_.get());
}

int Database::extended_code() const { return sqlite3_extended_errcode(db_.get()); }

// Narrower than the damage hook's test: SQLITE_NOTADB does not count here.
bool Database::found_damage() const { return (extended_code() & 0xff) == SQLITE_CORRUPT; }

// Assigns into the existing object, so queries already handed out use the new hook as well.
void Database::on_damage(DamageHook hook) { *damage_hook_ = std::move(hook); }

}  // namespace velmoran::sqlite
