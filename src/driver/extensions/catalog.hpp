#pragma once

// Signed catalogs: reading the file, checking it against the store's
// publisher trust and ledger, and the install decision that follows.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "driver/extensions/formats.hpp"

namespace quv::extensions {

inline constexpr std::uint64_t kLargestArchive = 512ull << 20;

// Whole seconds since the epoch, now.
Result<std::uint64_t> now_unix_seconds();

// Reads a catalog file (no link followed, at most 1 MiB).
Result<SignedCatalog> read_signed_catalog(const std::filesystem::path& path);
// The archive, beside the catalog, that the payload names canonically.
Result<std::filesystem::path> catalog_archive_path(const std::filesystem::path& catalog, const CatalogPayload& payload);

// The trust state the store holds once this catalog is accepted; pure.
Result<PublisherTrust> verify_signed_catalog(const SignedCatalog& catalog, const PublisherTrust& trust,
                                             const std::optional<CatalogLedger>& ledger, std::uint64_t now_unix);

struct InstallOptions {
  std::optional<std::filesystem::path> archive;
  std::optional<std::filesystem::path> catalog;
  bool allow_unsigned_local = false;
};

struct VerifiedCatalog {
  SignedCatalog catalog;
  PublisherTrust trust_decision;
};

struct InstallDecision {
  std::filesystem::path archive;
  bool developer = false;
  std::optional<VerifiedCatalog> verified;  // none in developer mode
};

// A developer's unsigned archive, or a catalog verified against the store
// at `root` (the built-in trust while the store has none). Reads without
// the store lock: the install verifies again under it.
Result<InstallDecision> load_signed_catalog(const InstallOptions& options, const std::filesystem::path& root);

}  // namespace quv::extensions
