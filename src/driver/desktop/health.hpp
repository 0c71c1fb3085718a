#pragma once

// The platform's answers to the health report: one check at a time by its
// canonical name. The accessibility and capture checks run their probes on
// the blocking pool; the accessibility probe is a bounded call under the
// provider gate, so a hung application costs one parked thread and later
// probes answer busy until it returns.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "driver/contract/health_check.hpp"
#include "driver/desktop/services.hpp"

namespace quv::desktop {

using contract::CheckData;
using contract::CheckResult;
using contract::CheckStatus;

// The accessibility layer lists the desktop's applications, bounded at 4000 ms.
Result<void> uia_health_probe(DesktopServices& desktop);
// A window capture can work.
Result<void> capture_device_probe(DesktopServices& desktop);

// One check by its canonical name, compared exactly. Nothing runs until it
// is awaited; the probes run on `blocking`.
boost::asio::awaitable<CheckResult> run_platform_health_check(DesktopServices& desktop,
                                                              boost::asio::any_io_executor blocking,
                                                              std::string name);

// Why the process cannot own the desktop, judged from the probe's facts.
std::optional<std::string> not_interactive_reason(Platform platform, const InteractiveDesktopProbe& probe);
// The same, probing the port now: the runtime's interactive check.
std::optional<std::string> not_interactive_reason(DesktopPort& port);

}  // namespace quv::desktop
