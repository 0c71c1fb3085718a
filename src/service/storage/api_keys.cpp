/*
 * Stores, lists, revokes and looks up API keys by name and hash. Callers hash a key with
 * hash_api_key first and pass the result on, both when adding it and when looking up its name, so
 * the key itself never reaches a query.
 */
#include "service/storage/api_keys.hpp"

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "service/storage/rows.hpp"

namespace velmoran::service::storage {

// Equal keys give equal hashes, which is what lets api_key_name find a key by plain comparison.
std::string hash_api_key(std::string_view key) { return digest::sha256_hex(key); }

Result<std::vector<ApiKeyRow>> list_api_keys(Store& store) {
  return collect_rows(store.db.query("SELECT name, created_at FROM api_keys ORDER BY created_at"),
                      [](const sqlite::Query& q) {
                        Columns c(q);
                        ApiKeyRow row;
                        row.name = c.text();
                        row.created_at = c.integer();
                        return c.finish(std::move(row));
                      });
}

Result<void> insert_api_key(Store& store, std::string_view name, std::string_view hash,
                            std::int64_t now) {
  if (text::is_blank(name)) {
    return fail("a key needs a name");
  }
  // OR IGNORE turns a clash of name or hash into zero inserted rows instead of a database error.
  // The message below therefore speaks of the name even when it was the hash that clashed.
  auto inserted = store.db.execute(
      "INSERT OR IGNORE INTO api_keys (name, hash, created_at) VALUES (?1, ?2, ?3)", name, hash, now);
  if (!inserted) return std::unexpected(inserted.error());
  if (*inserted != 1) return fail(fmt::format("a key named {} exists; revoke it first", name));
  return {};
}

Result<std::int64_t> delete_api_key(Store& store, std::string_view name) {
  // An unknown name is no error; it gives 0.
  return store.db.execute("DELETE FROM api_keys WHERE name = ?1", name);
}

// Hashes are unique: at most one name.
Result<std::optional<std::string>> api_key_name(Store& store, std::string_view hash) {
  return first_row(store.db.query("SELECT name FROM api_keys WHERE hash = ?1", hash),
                   [](const sqlite::Query& q) { return q.text(0); });
}

}  // namespace velmoran::service::storage
