#pragma once

// An extension archive (gzip around tar) unpacked into an empty owned
// folder: each entry bounded, de-duplicated, made owner-only before any
// byte is written and hashed while it is written; then its manifest read
// and checked against what was staged. Inspection does this in a
// throw-away folder and checks the result against the signed catalog.

#include <cstdint>
#include <filesystem>
#include <string>

#include "driver/extensions/catalog.hpp"
#include "driver/extensions/formats.hpp"
#include "driver/extensions/store.hpp"

namespace quv::extensions {

struct ArchiveInspection {
  ExtensionManifest manifest;
  std::string manifest_bytes;
  std::string archive_sha256;
  std::uint64_t archive_size = 0;
  std::uint64_t expanded_size = 0;
};

// `staging` is an empty owned folder the caller made and removes.
Result<ArchiveInspection> read_extension_archive(const std::filesystem::path& archive, const KnownExtension& expected,
                                                 int staging);

// The archive's size, digests and statements against the signed payload
// (nothing to check in developer mode), and the notice files a verified
// extension must carry.
Result<void> check_catalog_match(const ArchiveInspection& inspection, const InstallDecision& decision);

// Reads the decision's archive in "quv-extension-inspect-<pid>-<n>" under
// the user's temporary folder, removes the folder, then checks the catalog
// match.
Result<ArchiveInspection> inspect_extension_archive(const InstallDecision& decision);

}  // namespace quv::extensions
