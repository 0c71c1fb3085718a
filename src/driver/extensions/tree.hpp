#pragma once

// An installed version folder read back: every file in it (no links, within
// limits), the digests of what its manifest declares, and the proof that it
// holds exactly what its manifest and install record say, hardened again
// while another process may still be changing its modes.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "driver/extensions/formats.hpp"
#include "driver/extensions/manifest_check.hpp"
#include "driver/extensions/owned.hpp"
#include "driver/extensions/store.hpp"

namespace quv::extensions {

// The SHA-256 of an owned regular file below `dir`, read in 64 KiB pieces,
// every folder on the way and the file checked owner-only.
Result<std::string> sha256_owned_file(int dir, std::string_view relative);

// Mode 0700/0600 and no access list on every object of the tree, each
// checked owner-only right after, the folder itself first and last; a link
// anywhere is refused by its name, nothing followed.
Result<void> harden_extension_tree(int dir);

// Every regular file below the folder, "/"-joined and in byte order.
Result<std::set<std::string>> list_installed_files(int dir);
// One record per path, in the given order, each hashed.
Result<std::vector<FoundFile>> inventory_installed_files(int dir, const std::vector<std::string>& paths);
// The manifest's files in its order; only those in `hash` are read, the
// others take the declared digest with the size found on disk.
Result<std::vector<FoundFile>> inventory_declared_files(int dir, const std::vector<ManifestFile>& files,
                                                        const std::set<std::string>& hash);
// `extension.json`, `.install.json`, then every declared file, owned.
Result<void> check_installed_files_owned(int dir, const std::vector<ManifestFile>& files);

struct InstalledManifest {
  std::string bytes;
  ExtensionManifest manifest;
};
// `extension.json` of a version folder (equal to `expected_manifest` when
// given), its paths canonical, and the folder holding exactly its files,
// the manifest and the install record.
Result<InstalledManifest> read_installed_manifest(int dir, std::optional<std::string_view> expected_manifest = std::nullopt);

// The version folder holds exactly its manifest's files with their digests,
// a matching install record, and (when given) these manifest bytes.
Result<ExtensionManifest> verify_ownership_record(int dir, const KnownExtension& extension,
                                                  std::optional<std::string_view> expected_manifest = std::nullopt);

struct ConvergeLimits {
  std::chrono::milliseconds window{90000};
  int attempts = 3;
  std::chrono::milliseconds pause{250};  // times the attempt just made
};

// Hardens and runs `verify` until it passes, again only while it fails on
// a grant that appeared after hardening. With `verify_first`, one
// unhardened run comes before the attempts.
Result<void> converge_tree(int dir, const std::function<Result<void>()>& verify, bool verify_first = false,
                           ConvergeLimits limits = {});

Result<ExtensionManifest> converge_version_acls(int dir, const KnownExtension& extension,
                                                std::optional<std::string_view> expected_manifest = std::nullopt);

}  // namespace quv::extensions
