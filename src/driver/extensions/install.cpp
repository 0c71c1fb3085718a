/*
 * Carries out the install or update of the perception extension and finds the folder of its active
 * version. install_extension holds the extension's lease from start to return, and under it
 * recovers interrupted state, repeats the catalog checks and unpacks the archive into a staging
 * folder. The resulting StagedVersion decides the rest: a new version is placed by
 * place_staged_version, while one already in the store is verified and reused. Activation comes
 * after either path, and the ledger and trust are written only after activation. Files are reached
 * through directory descriptors; paths serve for messages, hooks and results.
 */
#include "driver/extensions/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/log.hpp"
#include "base/semver.hpp"
#include "base/text.hpp"
#include "driver/extensions/activation.hpp"
#include "driver/extensions/hooks.hpp"
#include "driver/extensions/lock.hpp"
#include "driver/extensions/trust.hpp"
#include "driver/extensions/tree.hpp"

namespace quv::extensions {
using velmoran::fail;

namespace {

constexpr std::string_view kLogTarget = "quv_driver::extension_manager";

// Compares the message text, so it recognises only errors whose message is exactly the system's
// text for ENOENT.
bool is_missing(const Error& error) { return error.message == std::generic_category().message(ENOENT); }

// What staging hands to the second half of the transaction. The staging descriptor is open until
// the folder is renamed or removed.
struct StagedVersion {
  ArchiveInspection inspection;
  // The parsed version written out again, used both as the folder's name and as the version that
  // gets activated.
  std::string folder_name;
  Fd staging;
  // Set when the store already has a folder for this version; the caller then verifies that folder
  // instead of placing the staged one.
  std::optional<Fd> existing;
};

bool digits(std::string_view text) {
  // An empty text is refused so that a name like "quv-perception-12-", with nothing after its last
  // dash, does not count as a staging folder.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Unpacks and checks the archive inside an already created staging folder. It does not clean up
// after a failure: the caller removes the folder by name.
Result<StagedVersion> stage_extension_archive(int staging_root, const std::string& staging_name,
                                              const InstallDecision& decision, const KnownExtension& known,
                                              const std::optional<ActivePointer>& active, int versions,
                                              const std::filesystem::path& versions_path) {
  auto folder = open_child_directory(staging_root, staging_name);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto inspection = read_extension_archive(decision.archive, known, folder->get());
  if (!inspection) return std::unexpected(std::move(inspection.error()));
  auto version = velmoran::semver::parse_version(inspection->manifest.version);
  if (!version) return std::unexpected(std::move(version.error()).context("manifest version is not valid semantic versioning"));
  // The caller passes an active version only for an update, so a first install skips this
  // comparison.
  if (active) {
    auto current = velmoran::semver::parse_version(active->version);
    if (!current) return std::unexpected(std::move(current.error()));
    // Only a lower version is refused. With 1.2.0 active, 1.1.0 and 1.2.0-rc.1 stop here, while
    // 1.2.0 itself goes on and meets its existing folder below.
    if (velmoran::semver::compare(*version, *current) < 0) {
      return fail("update version " + inspection->manifest.version + " must be newer than active version " +
                  active->version);
    }
  }
  if (auto matched = check_catalog_match(*inspection, decision); !matched) return std::unexpected(std::move(matched.error()));
  // Moves the inspection and the descriptor out of their locals; from here on only staged may be
  // used.
  StagedVersion staged{std::move(*inspection), velmoran::semver::to_string(*version), std::move(*folder), std::nullopt};
  auto existing = open_child_directory(versions, staged.folder_name);
  if (!existing) {
    // A missing folder is the ordinary case of a new version. Any other error stops the install,
    // so an entry that cannot be opened is not mistaken for a free name.
    if (!is_missing(existing.error())) {
      if (existing.error().message == kReparseFolder) {
        return std::unexpected(std::move(existing.error()));
      }
      return std::unexpected(std::move(existing.error())
                                 .context("inspect existing extension version " +
                                          (versions_path / staged.folder_name).string()));
    }
  } else {
    // The folder was there before this run, so its ownership is checked before its descriptor is
    // kept.
    if (auto checked = check_owned_directory_handle(existing->get()); !checked) return std::unexpected(std::move(checked.error()));
    staged.existing = std::move(*existing);
  }
  return staged;
}

// Finishes the staged folder, tests it and moves it among the versions. The placed flag tells the
// caller what to undo on failure: false means the staging folder, true means the folder under
// versions.
Result<void> place_staged_version(StagedVersion& staged, const InstallDecision& decision, const KnownExtension& known,
                                  const std::filesystem::path& staging_path, const std::filesystem::path& root,
                                  int staging_root, const std::string& staging_name, int versions,
                                  const std::filesystem::path& version_path, bool& placed) {
  InstallRecord record;
  record.id = std::string(known.id);
  record.version = staged.inspection.manifest.version;
  // Hashes the manifest bytes as they came from the archive, not a manifest written out again.
  record.manifest_sha256 = sha256_hex(staged.inspection.manifest_bytes);
  record.archive_sha256 = staged.inspection.archive_sha256;
  // The publisher fields are filled in only for a verified catalog. A developer install leaves
  // catalog_version unset, and a later update then has no installed catalog number to compare
  // with.
  if (decision.verified) {
    const auto& payload = decision.verified->catalog.payload;
    record.trust = TrustLabel::publisher_verified;
    record.publisher_id = payload.publisher_id;
    record.key_id = payload.key_id;
    record.catalog_version = payload.catalog_version;
    record.publisher_trust = decision.verified->trust_decision;
  } else {
    record.trust = TrustLabel::developer_unsigned_local;
  }
  // Written first, because the hook run ends by verifying the version and reading this record
  // back.
  if (auto written = write_owned_file(staged.staging.get(), kInstallRecordFile, write_pretty(record)); !written) {
    return written;
  }
  auto converged = converge_version_acls(staged.staging.get(), known, staged.inspection.manifest_bytes);
  if (!converged) return std::unexpected(std::move(converged.error()));
  const auto journal = perception_acl_journal_path(root);
  // Runs the self-test at the staging path, so a version that fails it does not get as far as the
  // versions folder.
  auto hooked = run_extension_hook(staging_path, staged.staging.get(), staged.inspection.manifest, known, journal,
                                   HookKind::self_test);
  if (!hooked) return std::unexpected(std::move(hooked.error()));
  // Closes the staged folder before it is renamed; it is opened again under its final name below.
  staged.staging.reset();
  // One rename makes the complete folder appear under its version name, so a partly unpacked
  // version is not seen there. Both parent folders are then synced, since the rename changes an
  // entry in each.
  if (::renameat(staging_root, staging_name.c_str(), versions, staged.folder_name.c_str()) != 0) {
    return std::unexpected(velmoran::system_error("place extension version at " + version_path.string(), errno));
  }
  ::fsync(versions);
  ::fsync(staging_root);
  // Set straight after the rename: a failure in the steps below must remove the folder under
  // versions, as the staging name no longer exists.
  placed = true;
  // A run that ends here leaves the version placed but not active. The next install of that
  // version finds it as existing and takes the reuse path.
  kill_point("version-placed");
  auto reopened = open_child_directory(versions, staged.folder_name);
  if (!reopened) return std::unexpected(std::move(reopened.error()).context("reopen placed extension version"));
  // Repeats the check through a descriptor opened at the final place, against the same manifest
  // bytes.
  auto verified = converge_version_acls(reopened->get(), known, staged.inspection.manifest_bytes);
  if (!verified) return std::unexpected(std::move(verified.error()));
  return {};
}

}  // namespace

std::filesystem::path versions_dir_path(const std::filesystem::path& root, std::string_view id) {
  return root / id / kVersionsFolder;
}

bool publisher_trust_eq(const PublisherTrust& a, const PublisherTrust& b) { return a == b; }
bool catalog_ledger_eq(const CatalogLedger& a, const CatalogLedger& b) { return a == b; }

// Staging names have the form id, process number, counter, as in "quv-perception-12-0". The number
// is compared only with this process's own, not tested for a running process; install_extension
// calls this while it holds the lease. Failures are logged and do not stop the install.
void clean_orphaned_staging(int staging_root, std::string_view id) {
  auto names = list_directory(staging_root);
  if (!names) {
    velmoran::log::warn(kLogTarget, "could not list extension staging: " + names.error().full());
    return;
  }
  const std::string own = std::to_string(::getpid());
  const std::string prefix = std::string(id) + "-";
  for (const auto& name : *names) {
    if (!velmoran::text::is_valid_utf8(name) || !name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const auto dash = rest.find('-');
    // Worked on the part after the prefix: "12-0" passes, "12a-0" fails on its first half, "12-"
    // on its empty second half, and "1-2-3" because "2-3" is not all digits.
    if (dash == std::string_view::npos || !digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) continue;
    // Folders carrying this process's own number are left alone.
    if (rest.substr(0, dash) == own) continue;
    if (auto removed = remove_owned_directory(staging_root, name); !removed) {
      velmoran::log::warn(kLogTarget, "could not remove orphaned extension staging " + name + ": " + removed.error().full());
    }
  }
}

// Runs the whole transaction for the one extension it knows. The update flag selects between two
// opposite preconditions: an install needs no active version, an update needs one.
Result<InstalledVersion> install_extension(const std::filesystem::path& root, const InstallDecision& decision,
                                           bool update) {
  const KnownExtension& known = kPerception;
  const std::string id(known.id);
  // Held until the function returns, so what is read from the store below stays valid for the
  // writes that depend on it.
  auto lease = acquire_extension_acl_lease(root, id);
  if (!lease) return std::unexpected(std::move(lease.error()));
  const int store = lease->root.get();

  // Recovery comes before the first read of trust, ledger or active pointer, so the decisions
  // below are not based on a half-finished earlier run.
  if (auto recovered = recover_publisher_trust(store); !recovered) return std::unexpected(std::move(recovered.error()));
  if (auto recovered = recover_activation(store, id); !recovered) return std::unexpected(std::move(recovered.error()));
  if (auto trusted = check_active_publisher_trust(store, id); !trusted) return std::unexpected(std::move(trusted.error()));

  // Kept in memory until activation has succeeded. It stays empty for a developer archive and when
  // the ledger would not change.
  std::optional<CatalogLedger> pending_ledger;
  if (decision.verified) {
    auto trust = read_publisher_trust(store);
    if (!trust) return std::unexpected(std::move(trust.error()));
    // Not checked for failure here; it is passed as it is to the verification and to
    // record_accepted_catalog.
    auto ledger = read_catalog_ledger(store);
    auto now = now_unix_seconds();
    if (!now) return std::unexpected(std::move(now.error()));
    // The decision was made before the lease was taken, so the catalog is verified again with the
    // trust, ledger and time read now.
    auto verified = verify_signed_catalog(decision.verified->catalog, *trust, ledger, *now);
    if (!verified) {
      return std::unexpected(std::move(verified.error()).context("signed catalog changed or became stale before mutation"));
    }
    // Even a catalog that still verifies is refused if it now leads to another trust decision than
    // the one the caller was shown.
    if (!publisher_trust_eq(decision.verified->trust_decision, *verified)) {
      return fail("signed catalog trust decision changed before mutation; inspect it again");
    }
    auto next = record_accepted_catalog(ledger, trust->highest_catalog_version, decision.verified->catalog.payload);
    if (!next) return std::unexpected(std::move(next.error()));
    // Accepting the same catalog again yields an equal ledger, and the file is then left
    // untouched.
    if (!ledger || !catalog_ledger_eq(*ledger, *next)) pending_ledger = std::move(*next);
  }

  auto active = read_active_pointer(store, id);
  if (!active) return std::unexpected(std::move(active.error()));
  if (!update && *active) return fail(id + " is already installed; use extension update");
  if (update) {
    if (!*active) return fail(id + " is not installed; use extension install");
    auto ext = open_child_directory(store, id);
    if (!ext) return std::unexpected(std::move(ext.error()));
    auto versions = open_child_directory(ext->get(), kVersionsFolder);
    if (!versions) return std::unexpected(std::move(versions.error()));
    auto folder = open_child_directory(versions->get(), (*active)->version);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // The active version must itself still verify before it is updated, since its record supplies
    // the trust label and catalog number used below.
    auto manifest = verify_ownership_record(folder->get(), known);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    auto record = read_install_record(folder->get(), id, manifest->version);
    if (!record) return std::unexpected(std::move(record.error()));
    if (record->trust == TrustLabel::publisher_verified && decision.developer) {
      return fail("developer-only unsigned mode cannot replace a publisher-verified install");
    }
    // Needs a catalog number on both sides. With 2 installed, catalog 2 is refused as already
    // installed, 1 as older, and 3 goes on.
    if (decision.verified && record->catalog_version) {
      const auto next = decision.verified->catalog.payload.catalog_version;
      const auto installed = *record->catalog_version;
      if (next == installed) {
        return fail(id + " is already installed from catalog anti-rollback version " + std::to_string(installed) +
                    "; an update requires a newer catalog");
      }
      if (next < installed) {
        return fail("catalog anti-rollback version " + std::to_string(next) + " must be newer than installed version " +
                    std::to_string(installed));
      }
    }
  }

  // Folders are created only from here on, after the checks on trust, catalog and installed
  // version, so a refusal by those creates none of them.
  auto ext = open_or_create_private_directory(store, id);
  if (!ext) return std::unexpected(std::move(ext.error()));
  auto versions = open_or_create_private_directory(ext->get(), kVersionsFolder);
  if (!versions) return std::unexpected(std::move(versions.error()));
  const auto staging_root_path = root / kStagingFolder;
  auto staging_root = open_or_create_private_directory(store, kStagingFolder);
  if (!staging_root) return std::unexpected(std::move(staging_root.error()));
  clean_orphaned_staging(staging_root->get(), id);
  const std::string name = staging_name();
  if (auto made = create_private_directory(staging_root->get(), name); !made) return std::unexpected(std::move(made.error()));

  const auto versions_path = versions_dir_path(root, id);
  // On failure the staging folder is removed and the staging error is returned, unless the removal
  // fails too: then the removal's error is the one reported.
  auto staged = stage_extension_archive(staging_root->get(), name, decision, known,
                                        update ? *active : std::optional<ActivePointer>(), versions->get(), versions_path);
  if (!staged) {
    if (auto removed = remove_owned_directory(staging_root->get(), name); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
    return std::unexpected(std::move(staged.error()));
  }
  const auto version_path = versions_path / staged->folder_name;

  if (!staged->existing) {
    bool placed = false;
    auto result = place_staged_version(*staged, decision, known, staging_root_path / name, root, staging_root->get(),
                                       name, versions->get(), version_path, placed);
    if (!result) {
      Result<void> removed;
      // After the rename the version sits under its final name but is not active yet, so it can be
      // removed whole. The result of hardening is ignored because the removal right after it
      // reports its own failure.
      if (placed) {
        if (auto folder = open_child_directory(versions->get(), staged->folder_name)) {
          (void)harden_extension_tree(folder->get());
        }
        removed = remove_owned_directory(versions->get(), staged->folder_name);
      } else {
        // Already closed if the rename was the step that failed; resetting it again does no harm.
        staged->staging.reset();
        removed = remove_owned_directory(staging_root->get(), name);
      }
      if (!removed) return std::unexpected(std::move(removed.error()));
      return std::unexpected(std::move(result.error()));
    }
  } else {
    const int existing = staged->existing->get();
    // The installed folder is checked against the manifest bytes just unpacked, so reuse depends
    // on the new archive's manifest and not only on the version number.
    auto verified = verify_ownership_record(existing, known, staged->inspection.manifest_bytes);
    staged->staging.reset();
    // The staged copy is dropped whatever the verification said. A failed removal is kept aside
    // and reported only after the verification, record and hook errors, but still before
    // activation.
    auto removed = remove_owned_directory(staging_root->get(), name);
    if (!verified) return std::unexpected(std::move(verified.error()));
    // The existing record is checked and not rewritten, so a version first installed from a
    // developer archive keeps that trust label.
    if (auto record = check_install_record(existing, id, verified->version); !record) {
      return std::unexpected(std::move(record.error()));
    }
    auto hooked = run_extension_hook(version_path, existing, *verified, known, perception_acl_journal_path(root),
                                     HookKind::self_test);
    if (!hooked) return std::unexpected(std::move(hooked.error()));
    if (!removed) return std::unexpected(std::move(removed.error()));
  }

  // The switch to the new version. Errors returned before this point leave the active pointer as
  // recovery left it.
  if (auto activated = activate_extension_version(store, staged->folder_name); !activated) {
    return std::unexpected(std::move(activated.error()));
  }
  kill_point("activated");
  if (pending_ledger) {
    if (auto written = write_catalog_ledger(store, *pending_ledger); !written) return std::unexpected(std::move(written.error()));
  }
  if (decision.verified) {
    if (auto written = write_publisher_trust(store, decision.verified->trust_decision); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return InstalledVersion{staged->folder_name, version_path};
}

// Takes the lease and runs the recovery, so it can change the store and fails when the lease
// cannot be had. The lease ends on return, so the path describes the store as of this call.
Result<std::optional<std::filesystem::path>> active_version_path(const std::filesystem::path& root, std::string_view id) {
  auto lease = acquire_extension_acl_lease(root, id);
  if (!lease) return std::unexpected(std::move(lease.error()));
  const int store = lease->root.get();
  if (auto recovered = recover_activation(store, id); !recovered) return std::unexpected(std::move(recovered.error()));
  if (auto trusted = check_active_publisher_trust(store, id); !trusted) return std::unexpected(std::move(trusted.error()));
  auto pointer = read_active_pointer(store, id);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  // No pointer and, below, no extension folder both count as "nothing active". A pointer whose
  // version folder cannot be opened is an error instead.
  if (!*pointer) return std::optional<std::filesystem::path>();
  auto ext = open_extension_dir(store, id);
  if (!ext) return std::unexpected(std::move(ext.error()));
  if (!*ext) return std::optional<std::filesystem::path>();
  auto folder = open_version_dir((*ext)->get(), (*pointer)->version);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto known = find_known_extension(id);
  if (!known) return std::unexpected(std::move(known.error()));
  if (auto verified = verify_ownership_record(folder->get(), *known); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  return std::optional<std::filesystem::path>(versions_dir_path(root, id) / (*pointer)->version);
}

}  // namespace quv::extensions
