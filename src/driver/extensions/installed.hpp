#pragma once

// What proves an installed version is the store's own: its install record
// beside its manifest, the active pointer naming it, and the publisher
// trust the record was installed under.

#include <functional>
#include <optional>
#include <string_view>

#include "driver/extensions/formats.hpp"
#include "driver/extensions/owned.hpp"

namespace quv::extensions {

// `.install.json` of the open version folder, refused unless it names this
// id and version, the folder's `extension.json` bytes, and trust claims
// that hold.
Result<InstallRecord> read_install_record(int version_dir, std::string_view id, std::string_view version);
// The same proof where the record itself is not needed.
Result<void> check_install_record(int version_dir, std::string_view id, std::string_view version);

// A version name as a pointer or a version folder may hold: canonical
// semantic versioning.
Result<void> check_active_version(std::string_view version);
// The pointer in bytes of the extension `id`: its id, and a canonical
// semantic version. Without `file` it is the active pointer being read;
// with one, that pointer file proved as the target of an activation, and
// its refusals name the file.
Result<ActivePointer> check_active_pointer(std::string_view bytes, std::optional<std::string_view> file,
                                           std::string_view id);
// `active.json` of the open extension folder; none when there is none
// (not installed). The version it names is not looked at.
Result<std::optional<ActivePointer>> read_active_pointer_in(int extension_dir, std::string_view id);
// Finishes or undoes an interrupted activation: a backup beside the pointer
// goes, one without it comes back, a candidate goes. The pointers (and,
// with `check_target`, the versions they name) are checked before anything
// moves; with `only_when_interrupted`, nothing at all is looked at unless a
// backup or candidate is left.
using PointerTargetCheck = std::function<Result<void>(std::string_view file)>;
Result<void> recover_activation_in(int extension_dir, std::string_view id, const PointerTargetCheck& check_target = {},
                                   bool only_when_interrupted = false);

// Brings the store's trust forward to the snapshot of the active version's
// install record when that is newer (a lost trust write), and refuses a
// snapshot that conflicts with trust of the same catalog version.
Result<void> reconcile_publisher_trust(int root, int version_dir, std::string_view id, std::string_view version);

}  // namespace quv::extensions
