#pragma once

// The one transaction that adds a version of the perception extension and
// makes it active, under the extension's lease: recover, verify the
// catalog again against the store, stage and check the archive inside the
// store, place the version with one rename, activate it, then record the
// accepted catalog and the new trust.

#include <filesystem>
#include <optional>
#include <string>

#include "driver/extensions/archive.hpp"
#include "driver/extensions/catalog.hpp"

namespace quv::extensions {

struct InstalledVersion {
  std::string version;
  std::filesystem::path path;
};

Result<InstalledVersion> install_extension(const std::filesystem::path& root, const InstallDecision& decision,
                                           bool update);

// The active version's folder, proved; none when nothing is active.
Result<std::optional<std::filesystem::path>> active_version_path(const std::filesystem::path& root, std::string_view id);

std::filesystem::path versions_dir_path(const std::filesystem::path& root, std::string_view id);

// Removes staging folders other processes left for this extension.
void clean_orphaned_staging(int staging_root, std::string_view id);

bool publisher_trust_eq(const PublisherTrust& a, const PublisherTrust& b);
bool catalog_ledger_eq(const CatalogLedger& a, const CatalogLedger& b);

}  // namespace quv::extensions
