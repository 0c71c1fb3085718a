#include "driver/extensions/trust.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "base/text.hpp"
#include "driver/extensions/store.hpp"

namespace quv::extensions {
using velmoran::fail;

Result<void> validate_publisher_key(const PublisherKey& key) {
  const bool id_ok = !key.key_id.empty() && key.key_id.size() <= 128 &&
                     std::ranges::all_of(key.key_id, [](char c) {
                       return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '.' || c == '_';
                     });
  if (!id_ok || key.valid_from_unix >= key.valid_until_unix) return fail("publisher key metadata is invalid");
  if (auto decoded = decode_public_key(key); !decoded) return std::unexpected(std::move(decoded.error()));
  return {};
}

Result<std::string> decode_public_key(const PublisherKey& key) {
  auto decoded = velmoran::text::base64_decode_checked(key.public_key_base64);
  if (!decoded) return std::unexpected(Error(std::move(decoded.error())).context("publisher key is not valid base64"));
  if (decoded->size() != 32) return fail("publisher Ed25519 key must be 32 bytes");
  return std::move(*decoded);
}

Result<void> validate_publisher_trust(const PublisherTrust& trust) {
  if (trust.schema_version != 1 || trust.publisher_id != trusted_publisher_id() || trust.generation == 0) {
    return fail("publisher trust state is invalid");
  }
  if (auto current = validate_publisher_key(trust.current_key); !current) return current;
  if (const auto& pending = trust.pending_key) {
    if (auto valid = validate_publisher_key(*pending); !valid) return valid;
    const auto& current = trust.current_key;
    if (pending->key_id == current.key_id || !(current.valid_from_unix < pending->valid_from_unix) ||
        !(pending->valid_from_unix < current.valid_until_unix)) {
      return fail("publisher trust rotation state is invalid");
    }
  }
  return {};
}

Result<PublisherTrust> read_publisher_trust(int root) {
  std::string_view name;
  for (auto candidate : {kTrustFile, kTrustBackup}) {
    auto exists = owned_file_exists(root, candidate);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (*exists) {
      name = candidate;
      break;
    }
  }
  if (name.empty()) return initial_publisher_trust();
  auto bytes = read_owned_regular_file(root, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto trust = read_record<PublisherTrust>(*bytes);
  if (!trust) return std::unexpected(std::move(trust.error()).context("parse publisher trust state"));
  if (auto valid = validate_publisher_trust(*trust); !valid) return std::unexpected(std::move(valid.error()));
  return trust;
}

Result<void> recover_publisher_trust(int root) {
  auto live = owned_file_exists(root, kTrustFile);
  if (!live) return std::unexpected(std::move(live.error()));
  auto backup = owned_file_exists(root, kTrustBackup);
  if (!backup) return std::unexpected(std::move(backup.error()));
  if (*live && *backup) {
    if (auto removed = remove_owned_file(root, kTrustBackup); !removed) {
      return std::unexpected(std::move(removed.error()).context("remove stale publisher trust backup"));
    }
  } else if (*backup) {
    if (auto restored = rename_owned(root, kTrustBackup, kTrustFile); !restored) {
      return std::unexpected(std::move(restored.error()).context("restore interrupted publisher trust state"));
    }
  }
  auto candidate = owned_file_exists(root, kTrustCandidate);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  if (*candidate) {
    if (auto removed = remove_owned_file(root, kTrustCandidate); !removed) {
      return std::unexpected(std::move(removed.error()).context("remove stale publisher trust candidate"));
    }
  }
  return {};
}

Result<void> write_publisher_trust(int root, const PublisherTrust& trust) {
  if (auto valid = validate_publisher_trust(trust); !valid) return valid;
  if (auto recovered = recover_publisher_trust(root); !recovered) return recovered;
  if (auto written = write_owned_file(root, kTrustCandidate, write_pretty(trust)); !written) return written;
  auto live = owned_file_exists(root, kTrustFile);
  if (!live) return std::unexpected(std::move(live.error()));
  if (*live) {
    if (auto moved = rename_owned(root, kTrustFile, kTrustBackup); !moved) {
      return std::unexpected(std::move(moved.error()).context("back up publisher trust state"));
    }
  }
  if (auto activated = rename_owned(root, kTrustCandidate, kTrustFile); !activated) {
    (void)remove_owned_file(root, kTrustCandidate);
    if (*live) {
      if (auto restored = rename_owned(root, kTrustBackup, kTrustFile); !restored) {
        return std::unexpected(std::move(restored.error()).context("restore publisher trust state"));
      }
    }
    return std::unexpected(std::move(activated.error()).context("activate publisher trust state"));
  }
  if (*live) return remove_owned_file(root, kTrustBackup);
  return {};
}

Result<void> check_install_record_trust(const InstallRecord& record) {
  if (record.publisher_id != trusted_publisher_id() || !record.key_id || record.key_id->empty()) {
    return fail("verified install record has an untrusted publisher identity");
  }
  if (!record.catalog_version) return fail("verified install record has no catalog anti-rollback version");
  if (!record.publisher_trust) return fail("verified install record has no publisher trust snapshot");
  const auto& snapshot = *record.publisher_trust;
  if (auto valid = validate_publisher_trust(snapshot); !valid) return valid;
  const bool key_known = *record.key_id == snapshot.current_key.key_id ||
                         (snapshot.pending_key && *record.key_id == snapshot.pending_key->key_id);
  if (snapshot.highest_catalog_version != *record.catalog_version || !key_known) {
    return fail("verified install record publisher trust does not match its catalog");
  }
  return {};
}

Result<void> validate_catalog_ledger(const CatalogLedger& ledger) {
  bool ok = ledger.schema_version == 1 && ledger.catalog_version != 0 && ledger.accepted.size() <= 64;
  for (std::size_t i = 0; ok && i < ledger.accepted.size(); ++i) {
    const auto& entry = ledger.accepted[i];
    ok = !entry.extension_id.empty() && !entry.target.empty() && is_canonical_sha256(entry.payload_sha256);
    if (ok && i > 0) {
      const auto& before = ledger.accepted[i - 1];
      ok = std::tie(before.extension_id, before.target) < std::tie(entry.extension_id, entry.target);
    }
  }
  if (!ok) return fail("accepted catalog ledger is invalid");
  return {};
}

std::optional<CatalogLedger> read_catalog_ledger(int root) {
  auto exists = owned_file_exists(root, kLedgerFile);
  if (!exists || !*exists) return std::nullopt;
  auto bytes = read_owned_regular_file(root, kLedgerFile);
  if (!bytes) return std::nullopt;
  auto ledger = read_record<CatalogLedger>(*bytes);
  if (!ledger || !validate_catalog_ledger(*ledger)) return std::nullopt;
  return std::move(*ledger);
}

Result<CatalogLedger> record_accepted_catalog(const std::optional<CatalogLedger>& ledger,
                                              std::uint64_t previous_highest, const CatalogPayload& payload) {
  const std::uint64_t version = payload.catalog_version;
  CatalogLedger out{.schema_version = 1, .catalog_version = version, .accepted = {}};
  if (ledger && previous_highest == version && ledger->catalog_version == version) out.accepted = ledger->accepted;
  const std::string digest = sha256_hex(serialize_catalog_payload(payload));
  auto found = std::ranges::find_if(out.accepted, [&](const AcceptedCatalog& entry) {
    return entry.extension_id == payload.extension_id && entry.target == payload.target;
  });
  if (found != out.accepted.end()) {
    if (found->payload_sha256 != digest) {
      return fail("signed catalog conflicts with the catalog already accepted at its version");
    }
  } else {
    out.accepted.push_back({payload.extension_id, payload.target, digest});
  }
  std::ranges::sort(out.accepted, [](const AcceptedCatalog& a, const AcceptedCatalog& b) {
    return std::tie(a.extension_id, a.target, a.payload_sha256) < std::tie(b.extension_id, b.target, b.payload_sha256);
  });
  if (auto valid = validate_catalog_ledger(out); !valid) return std::unexpected(std::move(valid.error()));
  return out;
}

Result<void> write_catalog_ledger(int root, const CatalogLedger& ledger) {
  if (auto valid = validate_catalog_ledger(ledger); !valid) return valid;
  for (auto stale : {kLedgerCandidate, kLedgerBackup}) {
    if (auto removed = remove_owned_file(root, stale); !removed) {
      return std::unexpected(std::move(removed.error()).context("remove stale " + std::string(stale)));
    }
  }
  if (auto written = write_owned_file(root, kLedgerCandidate, write_pretty(ledger)); !written) return written;
  // Whatever holds the live name is set aside, even a ledger that reads as
  // none: a damaged ledger must not fail an install already activated.
  auto live = entry_exists(root, kLedgerFile);
  if (!live) return std::unexpected(std::move(live.error()).context("inspect accepted catalog ledger"));
  if (*live) {
    if (auto moved = rename_owned(root, kLedgerFile, kLedgerBackup); !moved) {
      return std::unexpected(std::move(moved.error()).context("back up accepted catalog ledger"));
    }
  }
  if (auto activated = rename_owned(root, kLedgerCandidate, kLedgerFile); !activated) {
    (void)remove_owned_file(root, kLedgerCandidate);
    return std::unexpected(std::move(activated.error()).context("activate accepted catalog ledger"));
  }
  if (*live) {
    if (auto removed = remove_owned_file(root, kLedgerBackup); !removed) {
      return std::unexpected(std::move(removed.error()).context("remove accepted catalog ledger backup"));
    }
  }
  return {};
}

}  // namespace quv::extensions
