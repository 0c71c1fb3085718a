/*
 * Proves installed extension versions from files read through already open folder descriptors, and
 * repairs what an interrupted activation or a lost trust write leaves behind. One reader verifies
 * install records for the check-only variant and for trust reconciliation, and one pointer parser
 * serves both normal reads and recovery. Recovery and reconciliation are the parts that write, and
 * they do so after their checks have passed. Nothing is remembered between calls, so each call
 * judges the files as they stand.
 */
#include "driver/extensions/installed.hpp"

#include "base/semver.hpp"
#include "driver/extensions/store.hpp"
#include "driver/extensions/trust.hpp"

namespace quv::extensions {
using velmoran::fail;

Result<InstallRecord> read_install_record(int version_dir, std::string_view id, std::string_view version) {
  auto manifest = read_owned_regular_file(version_dir, kManifestFile);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto bytes = read_owned_regular_file(version_dir, kInstallRecordFile);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto record = read_record<InstallRecord>(*bytes);
  if (!record) return record;
  // Comparisons are exact, so an id differing only in case is refused. The manifest hash ties the
  // record to the bytes now on disk: one added space breaks it. The archive digest is checked for
  // form only, as no archive is read here.
  if (record->schema_version != 1 || record->id != id || record->version != version ||
      record->manifest_sha256 != sha256_hex(*manifest) || !is_canonical_sha256(record->archive_sha256)) {
    return fail("install record does not verify extension ownership");
  }
  // The optional fields are tested for presence, not value, so a developer record with catalog
  // version 0 is still refused. Any other label must pass check_install_record_trust.
  if (record->trust == TrustLabel::developer_unsigned_local) {
    if (record->publisher_id || record->key_id || record->catalog_version || record->publisher_trust) {
      return fail("developer install record cannot claim a verified publisher");
    }
  } else if (auto trusted = check_install_record_trust(*record); !trusted) {
    return std::unexpected(std::move(trusted.error()));
  }
  return record;
}

Result<void> check_install_record(int version_dir, std::string_view id, std::string_view version) {
  auto record = read_install_record(version_dir, id, version);
  if (!record) return std::unexpected(std::move(record.error()));
  return {};
}

Result<void> check_active_version(std::string_view version) {
  auto parsed = velmoran::semver::parse_version(version);
  if (!parsed) return std::unexpected(std::move(parsed.error()).context("active version is not valid semantic versioning"));
  // Text that parses but prints back differently is refused, which leaves one spelling per version
  // and lets callers compare versions as plain strings.
  if (velmoran::semver::to_string(*parsed) != version) return fail("active version is not canonical semantic versioning");
  return {};
}

Result<ActivePointer> check_active_pointer(std::string_view bytes, std::optional<std::string_view> file,
                                           std::string_view id) {
  auto pointer = read_record<ActivePointer>(bytes);
  if (!pointer) {
    // The file argument changes the wording of refusals only; the checks are the same with or
    // without it.
    return std::unexpected(std::move(pointer.error())
                               .context(file ? "parse activation pointer " + std::string(*file)
                                             : std::string("parse active extension pointer")));
  }
  if (pointer->id != id) {
    return fail(std::string(file ? "activation" : "active") + " pointer for " + std::string(id) + " names extension " +
                pointer->id);
  }
  if (auto checked = check_active_version(pointer->version); !checked) return std::unexpected(std::move(checked.error()));
  return pointer;
}

Result<std::optional<ActivePointer>> read_active_pointer_in(int extension_dir, std::string_view id) {
  // Absence is asked about first so that it becomes a successful empty result, while a pointer
  // that exists but cannot be read stays an error.
  auto exists = owned_file_exists(extension_dir, kActivePointer);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::optional<ActivePointer>();
  auto bytes = read_owned_regular_file(extension_dir, kActivePointer);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto pointer = check_active_pointer(*bytes, std::nullopt, id);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  return std::optional<ActivePointer>(std::move(*pointer));
}

Result<void> recover_activation_in(int extension_dir, std::string_view id, const PointerTargetCheck& check_target,
                                   bool only_when_interrupted) {
  const std::string suffix = " for " + std::string(id);
  bool present[3] = {};
  // The order matters: the flags below are taken by position, and the checking loop stops before
  // the candidate.
  const std::string_view names[3] = {kActivePointer, kActiveBackup, kActiveCandidate};
  for (int i = 0; i < 3; ++i) {
    auto exists = owned_file_exists(extension_dir, names[i]);
    if (!exists) return std::unexpected(std::move(exists.error()));
    present[i] = *exists;
  }
  const bool live = present[0], backup = present[1], candidate = present[2];
  if (only_when_interrupted && !backup && !candidate) return {};
  // The candidate is only ever deleted, so its content is not read and a damaged one cannot block
  // recovery.
  for (int i = 0; i < 2; ++i) {
    if (!present[i]) continue;
    auto bytes = read_owned_regular_file(extension_dir, names[i]);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto pointer = check_active_pointer(*bytes, names[i], id); !pointer) {
      return std::unexpected(std::move(pointer.error()));
    }
    if (check_target) {
      if (auto target = check_target(names[i]); !target) return target;
    }
  }
  // A live pointer wins over the backup. With backup and candidate but no live pointer, the backup
  // is renamed into place and the candidate then removed; if that removal fails, the next run
  // finds live plus candidate and finishes.
  if (live && backup) {
    if (auto removed = remove_owned_file(extension_dir, kActiveBackup); !removed) {
      return std::unexpected(std::move(removed.error()).context("remove stale activation backup" + suffix));
    }
  } else if (backup) {
    if (auto restored = rename_owned(extension_dir, kActiveBackup, kActivePointer); !restored) {
      return std::unexpected(std::move(restored.error()).context("restore interrupted activation" + suffix));
    }
  }
  if (candidate) {
    if (auto removed = remove_owned_file(extension_dir, kActiveCandidate); !removed) {
      return std::unexpected(std::move(removed.error()).context("remove stale activation candidate" + suffix));
    }
  }
  return {};
}

Result<void> reconcile_publisher_trust(int root, int version_dir, std::string_view id, std::string_view version) {
  auto record = read_install_record(version_dir, id, version);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!record->publisher_trust) return {};
  const auto& snapshot = *record->publisher_trust;
  // An empty catalog version compares unequal to a number, so it is refused here too.
  if (record->catalog_version != snapshot.highest_catalog_version) {
    return fail("installed publisher trust does not match its catalog version");
  }
  auto durable = read_publisher_trust(root);
  if (!durable) return std::unexpected(std::move(durable.error()));
  // Trust only moves forward: stored 3 with snapshot 4 is overwritten, stored 5 with snapshot 4 is
  // left alone, and at equal versions the two must match.
  if (durable->highest_catalog_version < snapshot.highest_catalog_version) return write_publisher_trust(root, snapshot);
  if (durable->highest_catalog_version == snapshot.highest_catalog_version && *durable != snapshot) {
    return fail("installed publisher trust conflicts with durable trust state");
  }
  return {};
}

}  // namespace quv::extensions
