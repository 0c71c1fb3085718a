/*
 * Writes and reads attachments under an id computed from their bytes, so the writer needs no
 * lookup first.
 */
#include "service/storage/blobs.hpp"

#include "base/digest.hpp"
#include "service/storage/rows.hpp"

namespace velmoran::service::storage {

Result<std::string> put_blob(Store& store, const std::string& mime, std::string_view bytes) {
  std::string id = digest::sha256_hex(bytes);
  // A repeated id is ignored, not an error, so storing the same bytes again returns the same id
  // and changes nothing.
  auto ok = store.db.execute(
      "INSERT OR IGNORE INTO blobs (id, mime, bytes) VALUES (?1, ?2, ?3)", id, mime, sqlite::Blob{bytes});
  if (!ok) return std::unexpected(std::move(ok.error()));
  return id;
}

Result<std::optional<Blob>> get_blob(Store& store, const std::string& id) {
  return first_row(store.db.query("SELECT mime, bytes FROM blobs WHERE id = ?1", id),
                   [](const sqlite::Query& q) {
                     // The reads name no column, so their order must match the SELECT.
                     Columns c(q);
                     Blob blob;
                     blob.mime = c.text();
                     blob.bytes = c.blob();
                     return c.finish(std::move(blob));
                   });
}

}  // namespace velmoran::service::storage
