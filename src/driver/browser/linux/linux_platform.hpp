#pragma once

// The browser platform of Linux: the attested system Chromium, its managed
// policies, launches through base/proc, identities from /proc, windows
// from the desktop port, and DevTools listeners from the kernel's socket
// table, owned by the process tree that holds their sockets.

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "driver/browser/platform.hpp"
#include "driver/desktop/port.hpp"

namespace quv::browser::linux_platform {

struct LinuxPlatformOptions {
  // The desktop, connected by the first call that needs it.
  std::function<std::shared_ptr<desktop::DesktopPort>()> desktop;
  boost::asio::any_io_executor blocking;
  // Folders of managed policy files (*.json); empty: Chromium's, Chrome's
  // and Edge's.
  std::vector<std::filesystem::path> policy_dirs;
};

BrowserPlatformRef make_linux_browser_platform(LinuxPlatformOptions options);

// Ends every process of this user (or of the user sudo ran the driver for)
// whose --user-data-dir is `profile`, and waits until each is gone: a
// browser whose driver was killed outright before it could end it.
void end_browsers_of_profile(const std::filesystem::path& profile);

// The listening loopback TCP sockets of the process and its descendants:
// (port, owning pid), from NETLINK_SOCK_DIAG and /proc/<pid>/fd.
struct LoopbackListener {
  std::uint16_t port = 0;
  std::int64_t owner_pid = 0;
};
velmoran::Result<std::vector<LoopbackListener>> loopback_listeners_of_tree(std::int64_t pid);

// Whether the executable's folder holds an Electron application bundle:
// resources/app.asar, resources/app/package.json or
// resources/default_app.asar as a regular file (links followed). Looks at
// nothing else; the executable itself need not exist.
bool is_electron_executable(const std::filesystem::path& executable);

// The program a Debian wrapper script runs, or the file itself.
std::filesystem::path resolve_browser_program(const std::filesystem::path& path);

}  // namespace quv::browser::linux_platform
