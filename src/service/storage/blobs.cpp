#include "service/storage/blobs.hpp"

#include <openssl/evp.h>

#include "service/storage/rows.hpp"

namespace velmoran::service::storage {
namespace {

Result<std::string> sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return fail("sha-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int k = 0; k < size; ++k) {
    out += kHex[digest[k] >> 4];
    out += kHex[digest[k] & 15];
  }
  return out;
}

}  // namespace

// The connection binds and reads text only; a cast between TEXT and BLOB
// keeps every byte (embedded zeros too), so the column holds real blobs.
Result<std::string> put_blob(Store& store, const std::string& mime, std::string_view bytes) {
  auto id = sha256_hex(bytes);
  if (!id) return id;
  auto ok = store.db.execute(
      "INSERT OR IGNORE INTO blobs (id, mime, bytes) VALUES (?1, ?2, CAST(?3 AS BLOB))", *id, mime, bytes);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return id;
}

Result<std::optional<Blob>> get_blob(Store& store, const std::string& id) {
  return first_row(store.db.query("SELECT mime, CAST(bytes AS TEXT) FROM blobs WHERE id = ?1", id),
                   [](const sqlite::Query& q) {
                     Columns c(q);
                     Blob blob;
                     blob.mime = c.text();
                     blob.bytes = c.text();
                     return c.finish(std::move(blob));
                   });
}

}  // namespace velmoran::service::storage
