#pragma once

// The Linux answers to health_report: the build and the platform from here,
// the session and the two desktop layers from the desktop's probes.

#include <functional>
#include <memory>
#include <string>

#include "driver/mcp/health_report.hpp"

namespace quv::runtime {

// The checks that belong to the desktop port: session_active,
// ax_capability and screen_capture_capability, by name.
using DesktopHealthProbe = std::function<boost::asio::awaitable<mcp::CheckResult>(std::string name)>;

// Until the desktop port answers them: the session is the MCP session
// itself, the accessibility layer passes when the session bus accepts a
// connection, the capture layer when the X display does.
DesktopHealthProbe least_desktop_health_probe();

// Platform "linux": binary_version, platform_supported, session_active,
// ax_capability, screen_capture_capability.
std::shared_ptr<mcp::HealthPlatform> linux_health_platform(DesktopHealthProbe desktop);

}  // namespace quv::runtime
