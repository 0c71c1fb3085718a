#pragma once

// list_apps' listing: one entry per process that owns a visible titled
// window (claiming the desktop entry that runs its program), then every
// installed app no process claimed.

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/apps/installed_apps.hpp"
#include "driver/desktop/port.hpp"

namespace quv::apps {

// The entry a process of this name claims: one that runs its program
// without arguments, the most recently used of several.
const InstalledApp* claiming_entry(const std::vector<InstalledApp>& installed, std::string_view process_name);

// The app a running process belongs to: its claimed entry's program and
// name, else its process name alone; none when the process is gone.
struct ProcessApp {
  std::optional<std::string> bundle_id;
  std::string display_name;
};
std::optional<ProcessApp> process_app(std::uint32_t pid, const std::vector<std::filesystem::path>& folders);

// Blocking: the windows, the processes and the desktop entries of the
// folders.
std::vector<boost::json::value> list_apps_now(desktop::DesktopPort& port,
                                              const std::vector<std::filesystem::path>& folders);

}  // namespace quv::apps
