#pragma once

// The apps a user can launch: the desktop entries of the data folders
// ($XDG_DATA_HOME/applications, then each absolute $XDG_DATA_DIRS entry's),
// read afresh on every call, with the rules that pick one by its display
// name. Packaged apps have no Linux counterpart.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quv::apps {

struct InstalledApp {
  std::string name;
  std::string bundle_id;  // the resolved program
  std::string kind;       // "desktop" or "uwp"
  std::string launch_path;
  std::optional<std::string> last_used;  // the entry file's mtime, RFC 3339 UTC
  // The entry's desktop id ("org.example.App.desktop") and what its Exec
  // line runs, field codes removed: the program first.
  std::string desktop_id;
  std::vector<std::string> argv;
  friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};

// The folders that hold desktop entries, earliest first.
std::vector<std::filesystem::path> application_folders();

// The launchable entries of the folders: Type=Application with Name and
// Exec, neither NoDisplay nor Hidden, TryExec and the program found. An
// id in an earlier folder shadows the same id later; one command line
// (program and arguments) is kept once; dated entries come first, newest
// first, then by lower-cased name.
std::vector<InstalledApp> list_installed_apps(const std::vector<std::filesystem::path>& folders);
inline std::vector<InstalledApp> list_installed_apps() { return list_installed_apps(application_folders()); }

// The entry a display name picks: an equal name (ASCII case aside) wins,
// else the shortest name it begins; a final ".exe" is ignored.
std::optional<InstalledApp> find_app_by_name(const std::vector<InstalledApp>& apps, std::string_view name);

// "<program>" alone, or the program (quoted when it holds a space), a space
// and the arguments.
std::string desktop_launch_path(std::string_view program, std::string_view arguments);

// Seconds since the epoch as "YYYY-MM-DDTHH:MM:SSZ"; none before 1970.
std::optional<std::string> rfc3339_utc(std::int64_t seconds);

}  // namespace quv::apps
