#pragma once

// What differs between operating systems: where per-user files go, the
// machine's name, whether a stream is a terminal, private folders.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmoran::platform {

// $HOME, else the user's entry in the password database.
Result<std::filesystem::path> home_directory();
// A path written from the home folder ("~" alone or followed by a
// separator, "/" or the "\\" a desktop on another system may write) with the
// home folder in place of "~" and the separators after it; any other path
// as it is. Fails only for a path from the home folder when there is none.
Result<std::filesystem::path> expand_home(std::string_view path);
// The base folder of per-user settings: $XDG_CONFIG_HOME, else ~/.config.
Result<std::filesystem::path> config_home();
// The base folder of per-user data: $XDG_DATA_HOME, else ~/.local/share.
Result<std::filesystem::path> data_home();

// COMPUTERNAME trimmed when it holds a name, else the system's host name,
// else "local".
std::string host_name();

bool is_terminal(int fd);

// Raises this process's soft limit of open descriptors to its hard limit, so
// a busy service runs out of them as late as the system allows. Returns the
// limit now in force.
Result<std::uint64_t> raise_open_file_limit();

// Creates a folder and its missing ancestors for the owner alone. A folder
// that is there already is made owner-only too; its ancestors keep their
// modes.
Result<void> create_private_dirs(const std::filesystem::path& folder);

}  // namespace velmoran::platform
