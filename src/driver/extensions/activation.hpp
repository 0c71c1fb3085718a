#pragma once

// The active version of an extension, reached from the store root held by
// the lease: the pointer files switched with a rollback copy, their
// targets proved, and what an interrupted switch left repaired.

#include <optional>
#include <string_view>

#include "driver/extensions/formats.hpp"
#include "driver/extensions/installed.hpp"
#include "driver/extensions/owned.hpp"
#include "driver/extensions/store.hpp"

namespace quv::extensions {

// The extension's folder below the root, owned; none when it is missing.
Result<std::optional<Fd>> open_extension_dir(int root, std::string_view id);

// The pointer `file` names this extension canonically and an owned version
// folder that holds exactly its ownership record.
Result<void> check_pointer_target(std::string_view id, int extension_dir, std::string_view file);

// recover_activation for the extension below the root, targets proved.
Result<void> recover_activation(int root, std::string_view id);
// `active.json` of the extension below the root; none when not installed.
Result<std::optional<ActivePointer>> read_active_pointer(int root, std::string_view id);
// The active version's recorded trust agrees with the store's.
Result<void> check_active_publisher_trust(int root, std::string_view id);

// Makes `version` of the perception extension the active one: a candidate
// written, the old pointer moved aside, the candidate moved into place,
// the backup removed.
Result<void> activate_extension_version(int root, std::string_view version);

// "versions/<version>" below the extension folder, each an owned folder.
Result<Fd> open_version_dir(int extension_dir, std::string_view version);

// A named point between two steps of a change that must survive a crash;
// the crash-test program ends itself at one of them, the driver does not.
void kill_point(std::string_view name);

}  // namespace quv::extensions
