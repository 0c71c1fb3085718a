/*
 * Builds one status row for the perception extension and prints it as text or JSON, alone or as a
 * list. extension_status takes the store's lease, recovers, checks trust, reads the active
 * pointer, verifies the version's record and runs a hook; the first step to fail ends the walk.
 * Failures become an unhealthy row, so the printers handle one shape and report no error of their
 * own.
 */
#include "driver/extensions/status.hpp"

#include <boost/json/array.hpp>

#include "driver/extensions/activation.hpp"
#include "driver/extensions/hooks.hpp"
#include "driver/extensions/install.hpp"
#include "driver/extensions/lock.hpp"
#include "driver/extensions/store.hpp"
#include "driver/extensions/tree.hpp"

namespace quv::extensions {

ExtensionStatusRow extension_status(const std::filesystem::path& root, bool self_test) {
  const KnownExtension& known = kPerception;
  const std::string id(known.id);
  ExtensionStatusRow row{id, std::string(known.display_name), std::string(known.description), known.protocol_version};
  // Keeps what the row already holds, such as the active version. It also sets installed when the
  // lease was refused, so a busy store shows as installed and unhealthy.
  const auto unhealthy = [&](const Error& error) {
    row.installed = true;
    row.healthy = false;
    row.detail = "unhealthy: " + error.full();
    return row;
  };
  auto lease = acquire_extension_acl_lease(root, id);
  if (!lease) return unhealthy(lease.error());
  // Borrowed from the lease, which has to stay alive for as long as the descriptor is used,
  // through the hook at the end.
  const int store = lease->root.get();
  // Recovery and the trust check prove the active version first: a damaged
  // version is still named in its row.
  const auto unhealthy_active = [&](const Error& error) {
    // A pointer that cannot be read is passed over here, so the row reports the first error and
    // not this one.
    if (auto pointer = read_active_pointer(store, id); pointer && *pointer) row.active_version = (*pointer)->version;
    return unhealthy(error);
  };
  if (auto recovered = recover_activation(store, id); !recovered) return unhealthy_active(recovered.error());
  if (auto trusted = check_active_publisher_trust(store, id); !trusted) return unhealthy_active(trusted.error());
  // Read only after recovery, which may still change what an interrupted activation left.
  auto pointer = read_active_pointer(store, id);
  if (!pointer) return unhealthy(pointer.error());
  // Nothing active counts as healthy, and installed is not set.
  if (!*pointer) {
    row.healthy = true;
    row.detail = "not installed (healthy)";
    return row;
  }
  const std::string version = (*pointer)->version;
  row.active_version = version;
  auto ext = open_extension_dir(store, id);
  if (!ext) return unhealthy(ext.error());
  // The pointer was just read from this directory, so finding none now means it went away in
  // between.
  if (!*ext) return unhealthy(Error("extension directory disappeared"));
  auto folder = open_version_dir((*ext)->get(), version);
  if (!folder) return unhealthy(folder.error());
  auto manifest = verify_ownership_record(folder->get(), known);
  if (!manifest) return unhealthy(manifest.error());
  // The hook gets the same open folder whose record was just verified, along with the manifest
  // that came out of it.
  auto record = run_extension_hook(versions_dir_path(root, id) / version, folder->get(), *manifest, known,
                                   perception_acl_journal_path(root), self_test ? HookKind::self_test : HookKind::health);
  if (!record) return unhealthy(record.error());
  row.installed = true;
  row.healthy = true;
  row.trust = record->trust;
  row.evidence_class = std::string(evidence_class(record->trust));
  // The publisher fields are filled only for this label; other rows leave them unset and say so in
  // the detail.
  if (record->trust == TrustLabel::publisher_verified) {
    row.publisher_id = record->publisher_id;
    row.publisher_key_id = record->key_id;
    row.catalog_version = record->catalog_version;
    row.detail = "healthy; integrity and publisher verification checks passed";
  } else {
    row.detail =
        "healthy; local integrity checks passed; developer-only unsigned local install; it is not publisher-verified "
        "and cannot be represented as verified";
  }
  return row;
}

void print_extension_status(const std::filesystem::path& root, bool self_test, bool json, std::ostream& out) {
  const ExtensionStatusRow row = extension_status(root, self_test);
  if (json) {
    out << write_pretty(row) << "\n";
    return;
  }
  out << row.display_name << " (" << row.id << ")\n"
      << row.description << "\n"
      << "Protocol: " << row.protocol_version << "\n"
      << "Status: " << row.detail << "\n";
  if (row.active_version) out << "Active version: " << *row.active_version << "\n";
}

void print_extension_list(const std::filesystem::path& root, bool json, std::ostream& out) {
  // Listing runs the health hook, never the self-test.
  const std::vector<ExtensionStatusRow> rows{extension_status(root, false)};
  if (json) {
    boost::json::array array;
    // One row still gives a JSON array, unlike the single object the status command prints.
    for (const auto& row : rows) array.push_back(json::to_value_of(row));
    out << json::write_indented(array) << "\n";
    return;
  }
  for (const auto& row : rows) {
    // Tab-separated columns. The middle one reads "not installed" whenever no version was named,
    // which includes an unhealthy row that failed before its pointer could be read.
    out << row.id << "\t" << row.active_version.value_or("not installed") << "\t" << row.detail << "\n";
  }
}

}  // namespace quv::extensions
