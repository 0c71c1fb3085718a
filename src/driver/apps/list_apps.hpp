#pragma once

// list_apps' listing: one entry per process that owns a visible titled
// window (claiming the desktop entry that runs its program), then every
// installed app no process claimed.

#include <boost/json/value.hpp>

#include <filesystem>
#include <vector>

#include "driver/desktop/port.hpp"

namespace quv::apps {

// Blocking: the windows, the processes and the desktop entries of the
// folders.
std::vector<boost::json::value> list_apps_now(desktop::DesktopPort& port,
                                              const std::vector<std::filesystem::path>& folders);

}  // namespace quv::apps
