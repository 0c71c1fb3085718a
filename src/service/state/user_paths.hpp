#pragma once

// Folders as clients name them: "~" for the home folder, otherwise an
// absolute path; and the sub-folders of a folder for a client to browse.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "protocol/service_records.hpp"

namespace velmoran::service {

// Trims the text, expands "~" and "~/…" against $HOME (then the password
// database), refuses relative paths and drops empty and "." components and
// a trailing "/". Looks nothing up on disk; ".." stays as it is.
Result<std::filesystem::path> resolve_user_path(std::string_view text);

// The paths among `paths` that name the directory `folder` names (the same
// device and inode): letter case alone never joins two paths, since on most
// file systems they are two folders. Blocks on every path.
std::vector<std::string> same_folder(const std::filesystem::path& folder, const std::vector<std::string>& paths);

// The folder's sub-folders (links to folders included) in byte order of
// their names, each flagged when it holds ".git" or ".jj". Blocks.
Result<std::vector<protocol::Dir>> list_dir(const std::filesystem::path& folder);

}  // namespace velmoran::service
