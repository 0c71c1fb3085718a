#include "service/storage/api_keys.hpp"

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/text.hpp"

namespace velmoran::service::storage {

std::string hash_api_key(std::string_view key) { return digest::sha256_hex(key); }

Result<std::vector<ApiKeyRow>> list_api_keys(Store& store) {
  auto q = store.db.query("SELECT name, created_at FROM api_keys ORDER BY created_at");
  if (!q) return std::unexpected(q.error());
  std::vector<ApiKeyRow> rows;
  for (;;) {
    auto row = q->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    auto name = q->text(0);
    if (!name) return std::unexpected(name.error());
    auto created = q->integer(1);
    if (!created) return std::unexpected(created.error());
    rows.push_back({std::move(*name), *created});
  }
}

Result<void> insert_api_key(Store& store, std::string_view name, std::string_view hash,
                            std::int64_t now) {
  if (text::is_blank(name)) {
    return fail("a key needs a name");
  }
  auto inserted = store.db.execute(
      "INSERT OR IGNORE INTO api_keys (name, hash, created_at) VALUES (?1, ?2, ?3)", name, hash, now);
  if (!inserted) return std::unexpected(inserted.error());
  if (*inserted != 1) return fail(fmt::format("a key named {} exists; revoke it first", name));
  return {};
}

Result<std::int64_t> delete_api_key(Store& store, std::string_view name) {
  return store.db.execute("DELETE FROM api_keys WHERE name = ?1", name);
}

// Hashes are unique: at most one name.
Result<std::optional<std::string>> api_key_name(Store& store, std::string_view hash) {
  auto q = store.db.query("SELECT name FROM api_keys WHERE hash = ?1", hash);
  if (!q) return std::unexpected(q.error());
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  auto name = q->text(0);
  if (!name) return std::unexpected(name.error());
  return std::optional(std::move(*name));
}

}  // namespace velmoran::service::storage
