#pragma once

// What differs between operating systems: where per-user files go, the
// machine's name, whether a stream is a terminal, private folders.

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace velmoran::platform {

// $HOME, else the user's entry in the password database.
Result<std::filesystem::path> home_directory();
// The base folder of per-user settings: $XDG_CONFIG_HOME, else ~/.config.
Result<std::filesystem::path> config_home();
// The base folder of per-user data: $XDG_DATA_HOME, else ~/.local/share.
Result<std::filesystem::path> data_home();

// COMPUTERNAME trimmed when it holds a name, else the system's host name,
// else "local".
std::string host_name();

bool is_terminal(int fd);

// Creates a folder and its missing ancestors for the owner alone. A folder
// that is there already is made owner-only too; its ancestors keep their
// modes.
Result<void> create_private_dirs(const std::filesystem::path& folder);

}  // namespace velmoran::platform
