#pragma once

// The store's memory of its publisher: which key signs now, which one was
// announced next, how many rotations there were and the highest catalog
// version accepted; and the ledger of which signed catalog was accepted at
// that version. Both files are replaced through a candidate and a backup,
// only under the store's modification lock.

#include <optional>

#include "driver/extensions/formats.hpp"
#include "driver/extensions/owned.hpp"

namespace quv::extensions {

// The key's id, window and 32-byte Ed25519 public key.
Result<void> validate_publisher_key(const PublisherKey& key);
Result<std::string> decode_public_key(const PublisherKey& key);
Result<void> validate_publisher_trust(const PublisherTrust& trust);

// The live file, else its backup (not restored), else the built-in state.
Result<PublisherTrust> read_publisher_trust(int root);
// Finishes or undoes what an interrupted write left.
Result<void> recover_publisher_trust(int root);
Result<void> write_publisher_trust(int root, const PublisherTrust& trust);
// The claims of an install record that says it was publisher-verified.
Result<void> check_install_record_trust(const InstallRecord& record);

Result<void> validate_catalog_ledger(const CatalogLedger& ledger);
// None when the live ledger is missing, unreadable or invalid: the ledger
// only ever allows same-version reinstalls.
std::optional<CatalogLedger> read_catalog_ledger(int root);
// The ledger once `payload` is accepted, `previous_highest` being the trust
// state's version before it.
Result<CatalogLedger> record_accepted_catalog(const std::optional<CatalogLedger>& ledger,
                                              std::uint64_t previous_highest, const CatalogPayload& payload);
Result<void> write_catalog_ledger(int root, const CatalogLedger& ledger);

}  // namespace quv::extensions
