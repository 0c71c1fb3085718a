/*
 * Switches an extension to another version through a small pointer file in its folder, and reads,
 * checks and recovers that file. Activation writes a candidate, moves the current pointer to a
 * backup, renames the candidate into place and removes the backup. An interruption can leave a
 * candidate or backup behind, and recover_activation must settle these before
 * activate_extension_version will run again. The readers reach a version folder step by step from
 * open directory handles, checking ownership at each one.
 */
#include "driver/extensions/activation.hpp"

#include <unistd.h>


#include "driver/extensions/tree.hpp"

namespace quv::extensions {
using velmoran::fail;

// Nothing here: the crash-test program links its own.
__attribute__((weak)) void kill_point(std::string_view) {}

// The result has two layers: an error, or a success whose optional is empty when the folder does
// not exist. Callers must test both before using the handle.
Result<std::optional<Fd>> open_extension_dir(int root, std::string_view id) {
  auto dir = open_child_directory(root, id);
  if (!dir) {
    // Absence is recognised by the error's text, so this works only while open_child_directory
    // reports ENOENT with exactly the generic category's message and no added context. The reparse
    // message is likewise passed on without context, so that it can still be compared.
    if (dir.error().message == std::generic_category().message(ENOENT)) return std::optional<Fd>();
    if (dir.error().message == kReparseFolder) return std::unexpected(std::move(dir.error()));
    return std::unexpected(std::move(dir.error()).context("open private subdirectory " + std::string(id)));
  }
  // The check is made on the open handle, not on the path, so the folder checked is the one later
  // used.
  if (auto checked = check_owned_directory_handle(dir->get()); !checked) return std::unexpected(std::move(checked.error()));
  return std::optional<Fd>(std::move(*dir));
}

// A missing folder is an error here, unlike in open_extension_dir, because an active pointer names
// a version that must be there.
Result<Fd> open_version_dir(int extension_dir, std::string_view version) {
  auto versions = open_child_directory(extension_dir, kVersionsFolder);
  if (!versions) return std::unexpected(std::move(versions.error()).context("active extension has no owned versions directory"));
  if (auto checked = check_owned_directory_handle(versions->get()); !checked) {
    return std::unexpected(std::move(checked.error()).context("active extension has no owned versions directory"));
  }
  const std::string context = "active extension version " + std::string(version) + " is not an owned directory";
  auto folder = open_child_directory(versions->get(), version);
  if (!folder) return std::unexpected(std::move(folder.error()).context(context));
  if (auto checked = check_owned_directory_handle(folder->get()); !checked) {
    return std::unexpected(std::move(checked.error()).context(context));
  }
  return std::move(*folder);
}

// Follows a pointer file to its end: the content must be valid for this id, the version folder it
// names must open as an owned one, and that folder's ownership record must match the known
// extension. The first failure is returned.
Result<void> check_pointer_target(std::string_view id, int extension_dir, std::string_view file) {
  auto bytes = read_owned_regular_file(extension_dir, file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto pointer = check_active_pointer(*bytes, file, id);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  auto folder = open_version_dir(extension_dir, pointer->version);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto known = find_known_extension(id);
  if (!known) return std::unexpected(std::move(known.error()));
  auto verified = verify_ownership_record(folder->get(), *known);
  if (!verified) return std::unexpected(std::move(verified.error()));
  return {};
}

Result<void> recover_activation(int root, std::string_view id) {
  auto dir = open_extension_dir(root, id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return {};
  const int ext = (*dir)->get();
  // The callback borrows id and ext, and ext is open only while dir lives, so it must not be kept
  // beyond this call.
  return recover_activation_in(ext, id, [&](std::string_view file) { return check_pointer_target(id, ext, file); });
}

// An extension without a folder reads as having no active version, not as an error.
Result<std::optional<ActivePointer>> read_active_pointer(int root, std::string_view id) {
  auto dir = open_extension_dir(root, id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return std::optional<ActivePointer>();
  return read_active_pointer_in((*dir)->get(), id);
}

Result<void> check_active_publisher_trust(int root, std::string_view id) {
  auto pointer = read_active_pointer(root, id);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  if (!*pointer) return {};
  // read_active_pointer keeps no handle for its caller, so the folder is opened again. If it has
  // gone in the meantime, that counts as nothing active.
  auto dir = open_extension_dir(root, id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return {};
  auto folder = open_version_dir((*dir)->get(), (*pointer)->version);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto known = find_known_extension(id);
  if (!known) return std::unexpected(std::move(known.error()));
  // The ownership record is verified first, so a folder that fails it never reaches the trust
  // step.
  auto verified = verify_ownership_record(folder->get(), *known);
  if (!verified) return std::unexpected(std::move(verified.error()));
  return reconcile_publisher_trust(root, folder->get(), id, (*pointer)->version);
}

// Acts on the kPerception extension alone. The version's folder is not opened here, so it must
// have been inspected beforehand.
Result<void> activate_extension_version(int root, std::string_view version) {
  auto dir = open_or_create_private_directory(root, kPerception.id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const int ext = dir->get();
  bool present[3] = {};
  const std::string_view names[3] = {kActivePointer, kActiveBackup, kActiveCandidate};
  for (int i = 0; i < 3; ++i) {
    auto exists = owned_file_exists(ext, names[i]);
    if (!exists) return std::unexpected(std::move(exists.error()));
    present[i] = *exists;
  }
  // After a stop between the two renames below, the backup is the one copy of the previous
  // pointer, so leftovers are refused instead of being replaced.
  if (present[1] || present[2]) return fail("activation pointer state was not recovered before activation");
  // The candidate is written before the current pointer is touched, so a failure here leaves the
  // active version as it was.
  if (auto written = write_owned_file(ext, kActiveCandidate,
                                      write_pretty(ActivePointer{std::string(kPerception.id), std::string(version)}));
      !written) {
    return written;
  }
  ::fsync(ext);
  kill_point("candidate-written");
  // A first activation has no current pointer, hence no backup and nothing to restore later.
  if (present[0]) {
    if (auto moved = rename_owned(ext, kActivePointer, kActiveBackup); !moved) {
      return std::unexpected(std::move(moved.error()).context("move current active pointer to rollback backup"));
    }
    kill_point("backup-renamed");
  }
  if (auto placed = rename_owned(ext, kActiveCandidate, kActivePointer); !placed) {
    (void)remove_owned_file(ext, kActiveCandidate);
    // With 1.0 active and 2.0 requested, a failed rename puts 1.0 back and still returns the
    // error. If the restore fails as well, its error is returned instead and the backup stays for
    // recovery.
    if (present[0]) {
      if (auto restored = rename_owned(ext, kActiveBackup, kActivePointer); !restored) {
        return std::unexpected(std::move(restored.error()).context("restore previous active extension"));
      }
    }
    return std::unexpected(std::move(placed.error()).context("activate inspected extension version"));
  }
  kill_point("pointer-renamed");
  auto backup = owned_file_exists(ext, kActiveBackup);
  if (backup && *backup) {
    // The new pointer is already in place, so an error from this step does not mean the old
    // version is back. The backup left behind makes the next activation refuse until recovery has
    // run.
    if (auto removed = remove_owned_file(ext, kActiveBackup); !removed) {
      return std::unexpected(std::move(removed.error()).context("remove activation rollback backup"));
    }
  }
  return {};
}

}  // namespace quv::extensions
