#pragma once

// How the library writes: whole-file replacement that keeps the target's
// permission bits, links followed to the file they lead to, and the one
// backup of a configuration file before its first edit.

#include <optional>
#include <string_view>

#include "driver/agent_setup/context.hpp"
#include "driver/agent_setup/setup_error.hpp"

namespace quv::agent_setup {

// Follows at most 16 links; the path itself when it is none.
stdfs::path resolve_symlink_chain(const stdfs::path& path);

// Through a temporary of its own beside the target (created exclusively,
// 0600, given the target's mode, flushed), renamed over it; a new file is
// 0600. The old file stays whole on any failure.
SetupResult<void> replace_file_atomically(const stdfs::path& path, std::string_view bytes);

// The file's bytes as text: empty when it does not exist.
SetupResult<std::string> read_config_text(const stdfs::path& path);

// "<name>.quv-backup-<UTC stamp>[-N]" beside the file (after links), a copy
// with the file's permission bits; none when there is no regular file.
SetupResult<std::optional<stdfs::path>> backup_config_file(const stdfs::path& path);

// "%Y%m%dT%H%M%SZ" and RFC 3339 ("%Y-%m-%dT%H:%M:%SZ") of the wall clock now.
std::string backup_stamp();
std::string rfc3339_now();

}  // namespace quv::agent_setup
