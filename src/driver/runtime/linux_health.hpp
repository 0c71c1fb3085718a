#pragma once

// The Linux answers to health_report: the build and the platform from here,
// the session and the two desktop layers from the desktop port's probes.

#include <functional>
#include <memory>
#include <string>

#include "driver/mcp/health_report.hpp"

namespace quv::runtime {

// The checks that belong to the desktop port: session_active,
// ax_capability and screen_capture_capability, by name.
using DesktopHealthProbe = std::function<boost::asio::awaitable<mcp::CheckResult>(std::string name)>;

// The desktop port's answers: the X display of DISPLAY, connected on the
// first check, and AT-SPI on the session bus.
DesktopHealthProbe x11_desktop_health_probe();

// Platform "linux": binary_version, platform_supported, session_active,
// ax_capability, screen_capture_capability.
std::shared_ptr<mcp::HealthPlatform> linux_health_platform(DesktopHealthProbe desktop);

}  // namespace quv::runtime
