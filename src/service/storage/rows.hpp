#pragma once

// Small helpers shared by the storage operations: reading the rows of one
// query, checked single-row updates, and write transactions.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "base/text.hpp"

namespace velmoran::service::storage {

// What `read` makes of one row.
template <class Read>
using RowValue = typename std::invoke_result_t<Read, const sqlite::Query&>::value_type;

// Every row of `query`, each made by `read`; the first failure ends the walk
// and drops what was read so far.
template <class Read>
Result<std::vector<RowValue<Read>>> collect_rows(Result<sqlite::Query> query, Read read) {
  if (!query) return std::unexpected(std::move(query.error()));
  std::vector<RowValue<Read>> out;
  for (;;) {
    auto row = query->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto value = read(*query);
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
}

// The first row of `query` made by `read`, or none when it yields no row.
template <class Read>
Result<std::optional<RowValue<Read>>> first_row(Result<sqlite::Query> query, Read read) {
  if (!query) return std::unexpected(std::move(query.error()));
  auto row = query->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<RowValue<Read>>();
  auto value = read(*query);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<RowValue<Read>>(std::move(*value));
}

// Reads a row's columns left to right; the first failure is kept and
// reported by `finish`, so a row reader reads straight through.
class Columns {
 public:
  explicit Columns(const sqlite::Query& query) : query_(query) {}

  std::string text() { return keep(query_.text(next_++)); }
  std::optional<std::string> optional_text() { return keep(query_.optional_text(next_++)); }
  std::int64_t integer() { return keep(query_.integer(next_++)); }
  std::optional<std::int64_t> optional_integer() { return keep(query_.optional_integer(next_++)); }
  double real() { return keep(query_.real(next_++)); }
  bool flag() { return integer() != 0; }
  std::string blob() { return keep(query_.blob(next_++)); }
  // Text that must be well-formed UTF-8, where others may have written the file.
  std::string utf8_text() { return keep(checked(query_.text(next_++))); }
  std::optional<std::string> optional_utf8_text() {
    auto value = query_.optional_text(next_++);
    if (value && *value && !text::is_valid_utf8(**value)) return keep<std::optional<std::string>>(not_utf8());
    return keep(std::move(value));
  }

  // The value made from the columns, or the first failure.
  template <class T>
  Result<T> finish(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  Result<std::string> checked(Result<std::string> value) const {
    if (value && !text::is_valid_utf8(*value)) return not_utf8();
    return value;
  }
  std::unexpected<Error> not_utf8() const {
    return fail("column " + std::to_string(next_ - 1) + " holds text that is not UTF-8");
  }
  template <class T>
  T keep(Result<T> r) {
    if (r) return std::move(*r);
    if (!error_) error_ = std::move(r.error());
    return T{};
  }
  const sqlite::Query& query_;
  int next_ = 0;
  std::optional<Error> error_;
};

// An update of one thread by id that must change exactly that row.
inline Result<void> expect_one_thread(Result<std::int64_t> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed != 1) return fail("no such thread");
  return {};
}

// A statement whose count of changed rows does not matter.
inline Result<void> done(Result<std::int64_t> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

// Token counts arrive unsigned; SQLite integers are signed.
inline std::int64_t stored_count(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

inline std::uint64_t loaded_count(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

// A write transaction, rolled back unless committed. It takes the write lock
// when it begins: a deferred transaction that has read first cannot wait for
// the lock (SQLite refuses at once to avoid a deadlock), so a short write by
// another process would fail the operation instead of delaying it.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite::Database& db) {
    if (auto ok = db.execute("BEGIN IMMEDIATE"); !ok) return std::unexpected(std::move(ok.error()));
    return Transaction(db);
  }
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    if (db_ != nullptr) (void)db_->execute("ROLLBACK");
  }

  // A failed COMMIT leaves the transaction open; the destructor rolls it back.
  Result<void> commit() {
    auto ok = db_->execute("COMMIT");
    if (!ok) return std::unexpected(std::move(ok.error()));
    db_ = nullptr;
    return {};
  }

 private:
  explicit Transaction(sqlite::Database& db) : db_(&db) {}
  sqlite::Database* db_;
};

}  // namespace velmoran::service::storage
